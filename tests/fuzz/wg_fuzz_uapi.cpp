// Any "set" body: the device must answer with success or a coded error, never crash, and
// still write a well-formed "get" reply afterwards.

#include <cstdlib>

#include "wg/conn/bind_memory.h"
#include "wg/device.h"
#include "wg/tun/tun_memory.h"
#include "wg/uapi.h"

namespace {

wg::Device& device() {
  static FakeClock clock;
  static wg::MemoryNetwork net;
  static auto dev =
      wg::Device::create(std::make_unique<wg::MemoryTun>(), net.createBind({192, 0, 2, 1}),
                         wg::Logger{}, wg::DeviceOptions{&clock})
          .value();
  return *dev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& dev = device();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Error e = dev.ipcSet(text);
  int code = wg::ipcErrorCode(e);
  if (code != 0 && code != -22 && code != -71 && code != -98) std::abort();
  auto got = dev.ipcGet();
  if (!got) std::abort();
  if (!got->empty() && got->back() != '\n') std::abort();
  // Start the next input from a known state.
  if (dev.ipcSet("replace_peers=true\nlisten_port=0\nfwmark=0\n")) std::abort();
  return 0;
}
