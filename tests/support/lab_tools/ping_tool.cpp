// ping: ICMP echo requests through a raw socket of the namespace, reported as Chinese Windows
// reports them.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "base/utf.h"
#include "tests/support/lab_tools/host_tools.h"
#include "tests/support/lab_tools/netlink.h"

namespace {

constexpr int kIcmpProtocol = 1;
constexpr uint8_t kEchoReply = 0, kEchoRequest = 8;

// Laid out as the kernel's sockaddr_in, 16 bytes in all, since it is passed to sendto as raw
// memory. Field order and sizes must not change.
struct SocketAddressIn {
  uint16_t family;
  uint16_t port;
  uint32_t address;  // network order
  uint8_t zero[8];
};

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// result is inverted. The bytes 08 00 00 00 00 01 00 01 sum to 0x0802 and give 0xF7FD. An odd last
// byte counts as the high half of a word. The largest packet here, 65508 bytes, cannot overflow
// the 32-bit sum.
uint16_t checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (size % 2) sum += uint32_t(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

double nowMs() {
  // The counter frequency is fixed while the system runs, so it is queried once.
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Reply {
  int ms;
  int ttl;
};

// Outcome of one echo request.
struct Echo {
  // Neither a reply nor sendFailed means the request timed out.
  std::optional<Reply> reply;
  bool sendFailed = false;
};

Echo echoOnce(int fd, uint32_t target, uint16_t id, uint16_t sequence, size_t size, int timeoutMs) {
  std::vector<uint8_t> packet(8 + size);
  packet[0] = kEchoRequest;
  packet[4] = id >> 8;
  packet[5] = id & 0xFF;
  packet[6] = sequence >> 8;
  packet[7] = sequence & 0xFF;
  for (size_t i = 0; i < size; ++i) packet[8 + i] = static_cast<uint8_t>('a' + i % 23);
  // The checksum field is still zero from the vector's initialisation, as the calculation
  // requires; it is filled in only afterwards.
  uint16_t sum = checksum(packet.data(), packet.size());
  packet[2] = sum >> 8;
  packet[3] = sum & 0xFF;

  SocketAddressIn to{linux_call::kAF_INET, 0, __builtin_bswap32(target), {}};
  double sent = nowMs();
  if (linux_call::sendto(fd, packet.data(), packet.size(), &to, sizeof to) < 0)
    return {std::nullopt, true};
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    // The time left is measured from the moment of sending, so unrelated packets cannot prolong
    // the wait. A failed or expired poll also returns here and ends once less than a millisecond
    // remains.
    int left = static_cast<int>(sent + timeoutMs - nowMs());
    if (left <= 0) return {};
    linux_call::PollFd pfd{fd, linux_call::kPOLLIN, 0};
    if (linux_call::poll(&pfd, 1, left) <= 0) continue;
    int64_t n = linux_call::recv(fd, buffer.data(), buffer.size());
    if (n < 20) continue;
    // A raw IPv4 socket delivers the IP header too. Its length is the low four bits of the first
    // byte in 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The source address is at offset 12 and
    // the TTL at offset 8.
    size_t header = (buffer[0] & 0x0F) * 4u;
    uint32_t source = uint32_t(buffer[12]) << 24 | buffer[13] << 16 | buffer[14] << 8 | buffer[15];
    if (static_cast<size_t>(n) < header + 8 || source != target) continue;
    const uint8_t* icmp = buffer.data() + header;
    // The socket sees other ICMP traffic as well, including our own requests when pinging a local
    // address. Type, id and sequence must all match, which also drops late replies to earlier
    // requests.
    if (icmp[0] != kEchoReply || (icmp[4] << 8 | icmp[5]) != id ||
        (icmp[6] << 8 | icmp[7]) != sequence)
      continue;
    return {Reply{static_cast<int>(nowMs() - sent), buffer[8]}, false};
  }
}

bool number(const std::string& text, long long max, long long& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // The value is stored before the range test, so a refused number still overwrites the caller's
  // variable. runPing then returns with the option error and does not use it.
  value = std::stoll(text);
  return value >= 1 && value <= max;
}

}  // namespace

ToolRun runPing(const std::vector<std::string>& args) {
  long long count = 4, timeoutMs = 4000, size = 32;
  std::string target;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = asciiLower(args[i]);
    bool hasValue = i + 1 < args.size();
    if (option == "-n" && hasValue && number(args[i + 1], 1000000, count)) {
      ++i;
    } else if (option == "-w" && hasValue && number(args[i + 1], 1000000, timeoutMs)) {
      ++i;
    } else if (option == "-l" && hasValue && number(args[i + 1], 65500, size)) {
      ++i;
    } else if (!option.empty() && option[0] == '-') {
      // An option whose value is missing or out of range also ends here, since the branches above
      // did not take it.
      return {1, L"选项 " + widen(args[i]) + L" 不正确。\r\n"};
    } else {
      target = args[i];
    }
  }
  std::optional<uint32_t> address = netlink::parseAddress(target);
  if (!address)
    return {1, L"Ping 请求找不到主机 " + widen(target) + L"。请检查该名称，然后重试。\r\n"};
  int64_t fd = linux_call::socket(linux_call::kAF_INET, linux_call::kSOCK_RAW, kIcmpProtocol);
  if (fd < 0) return {1, L"PING: 传输失败。常见故障。\r\n"};
  UniqueLinuxFd icmp(static_cast<int>(fd));

  const std::wstring to = widen(target);
  std::wstring out =
      L"\r\n正在 Ping " + to + L" 具有 " + std::to_wstring(size) + L" 字节的数据:\r\n";
  // Mixing the process id with the tick count makes it unlikely that pings running together share
  // an id and accept each other's replies.
  const uint16_t id = static_cast<uint16_t>(GetCurrentProcessId() ^ GetTickCount());
  std::vector<int> times;
  for (long long i = 0; i < count; ++i) {
    double started = nowMs();
    Echo echo = echoOnce(icmp.get(), *address, id, static_cast<uint16_t>(i + 1),
                         static_cast<size_t>(size), static_cast<int>(timeoutMs));
    if (echo.reply) {
      times.push_back(echo.reply->ms);
      std::wstring time =
          echo.reply->ms == 0 ? L"时间<1ms" : L"时间=" + std::to_wstring(echo.reply->ms) + L"ms";
      out += L"来自 " + to + L" 的回复: 字节=" + std::to_wstring(size) + L" " + time + L" TTL=" +
             std::to_wstring(echo.reply->ttl) + L"\r\n";
    } else {
      out += echo.sendFailed ? L"PING: 传输失败。常见故障。\r\n" : L"请求超时。\r\n";
    }
    // The next request leaves a second after this one.
    int wait = static_cast<int>(started + 1000 - nowMs());
    // A reply after 30 ms leaves about 970 ms to sleep; a 4000 ms timeout makes the wait negative,
    // so the next request follows at once. Nothing is waited for after the last one.
    if (i + 1 < count && wait > 0) Sleep(static_cast<DWORD>(wait));
  }
  long long received = static_cast<long long>(times.size());
  long long lost = count - received;
  out += L"\r\n" + to + L" 的 Ping 统计信息:\r\n";
  // count is at least 1, so the percentage cannot divide by zero. It is rounded down: 1 lost of 3
  // shows 33%.
  out += L"    数据包: 已发送 = " + std::to_wstring(count) + L"，已接收 = " +
         std::to_wstring(received) + L"，丢失 = " + std::to_wstring(lost) + L" (" +
         std::to_wstring(lost * 100 / count) + L"% 丢失)，\r\n";
  if (!times.empty()) {
    long long sum = 0;
    for (int t : times) sum += t;
    out += L"往返行程的估计时间(以毫秒为单位):\r\n";
    out += L"    最短 = " + std::to_wstring(*std::min_element(times.begin(), times.end())) +
           L"ms，最长 = " + std::to_wstring(*std::max_element(times.begin(), times.end())) +
           L"ms，平均 = " + std::to_wstring(sum / received) + L"ms\r\n";
  }
  // One reply is enough for exit status 0.
  return {times.empty() ? 1 : 0, out};
}
