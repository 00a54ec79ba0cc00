#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/instance.h"

namespace {

constexpr int kCapNetAdmin = 12;

// The effective capability set from /proc/self/status ("CapEff:\t<hex>").
bool hasEffectiveCapability(int capability) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    try {
      uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      // Bit n stands for capability n, so a mask of 0x1000 has bit 12 set and gives true.
      return (mask >> capability) & 1;
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool isElevated() { return geteuid() == 0 || hasEffectiveCapability(kCapNetAdmin); }

Error relaunchAsAdmin(const std::vector<std::string>&) {
  return Error(
      "提权失败: 此系统上不能弹出提权提示，请以 root 身份（如 sudo）或带 CAP_NET_ADMIN "
      "权限重新运行");
}

Result<int> relaunchAsAdminAndWait(const std::vector<std::string>& args) {
  return relaunchAsAdmin(args);
}
