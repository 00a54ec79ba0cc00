// The lab's stand-ins under Wine, inside a network namespace of this test's own (made by
// lab_tools_test.py: eth0 198.51.100.10/24 with a default route through 198.51.100.1 that
// nothing answers, and a resolver file of its own). The TUN-backed wintun.dll carries packets
// both ways and reports every break of the library's contract; netsh and route change the
// namespace and answer in the form the client's own parsers read.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "session/probe.h"
#include "tests/support/lab_tools/host_tools.h"
#include "tests/support/lab_tools/linux_calls.h"
#include "tests/support/lab_tools/netlink.h"
#include "tests/support/test_support.h"
#include "tunnel/netcfg.h"
#include "wg/tun/wintun_api.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The same name appears in narrow form, "nvlt0", in the netlink lookups and the netsh command
// lines below, so a new name has to be changed there too.
constexpr const wchar_t* kAdapter = L"nvlt0";
// Addresses are held in host order: 0x0A is 10 and 0x58 is 88. socketAddress and udpPacket turn
// them into network order.
constexpr uint32_t kOwn = 0x0A580001;   // 10.88.0.1, the adapter's address
constexpr uint32_t kPeer = 0x0A580002;  // 10.88.0.2, behind the adapter
// The smallest ring keeps the number of 1500-byte slots low for the test that fills it.
constexpr DWORD kCapacity = kWintunMinRingCapacity;
constexpr DWORD kGuardMs = 5000;  // only ends a wait that would otherwise hang

// Loads and resolves the library once, on first use, and keeps it loaded for the life of the
// process because the function pointers point into it. A failed load gives an empty table, which
// SetUp detects by its null createAdapter.
const WintunApi& api() {
  static const WintunApi resolved = [] {
    // The absolute path keeps the loader from searching its usual folders, where another
    // wintun.dll could be found.
    HMODULE module = LoadLibraryExW(fs::absolute(NORVANE_LAB_WINTUN_DLL).c_str(), nullptr, 0);
    Result<WintunApi> r = module ? resolveWintunApi(module) : Error("not loaded");
    return r.ok() ? *r : WintunApi{};
  }();
  return resolved;
}

// Laid out as Linux's sockaddr_in, 16 bytes, because it is handed to Linux calls as raw memory and
// not to Winsock. The order and sizes of the fields must stay as they are.
struct SocketAddressIn {
  uint16_t family;
  uint16_t port;     // network order
  uint32_t address;  // network order
  uint8_t zero[8];
};

// Takes host-order values and swaps port and address. Port 7001 is 0x1B59 and is stored as 0x591B,
// which puts the bytes 1B 59 in memory on a little-endian machine.
SocketAddressIn socketAddress(uint32_t address, uint16_t port) {
  return {linux_call::kAF_INET, __builtin_bswap16(port), __builtin_bswap32(address), {}};
}

// A Linux UDP socket of the namespace bound to address:port.
UniqueLinuxFd udpSocket(uint32_t address, uint16_t port) {
  UniqueLinuxFd fd(
      static_cast<int>(linux_call::socket(linux_call::kAF_INET, linux_call::kSOCK_DGRAM, 0)));
  SocketAddressIn local = socketAddress(address, port);
  EXPECT_EQ(linux_call::bind(fd.get(), &local, sizeof local), 0);
  return fd;
}

// Adds the data as big-endian 16-bit words, folds the carries back in and inverts the result: a
// sum of 0x1F00E folds to 0xF00F and gives 0x0FF0. The checksum field must be zero when this is
// called. An odd last byte is not counted, which does not matter for a 20-byte header.
uint16_t ipChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet (no UDP checksum, which IPv4 allows).
Bytes udpPacket(uint32_t from, uint32_t to, uint16_t port, const std::string& payload) {
  // 20 bytes of IP header and 8 of UDP header precede the payload. The vector starts as zeros, so
  // fields not set below, the UDP checksum among them, stay zero.
  Bytes p(28 + payload.size());
  const auto put16 = [&](size_t at, uint16_t v) {
    p[at] = v >> 8;
    p[at + 1] = v & 0xFF;
  };
  const auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xFFFF);
  };
  // Version 4 and a header of 5 words of 4 bytes, so 20 bytes without options.
  p[0] = 0x45;
  // The total length covers both headers: a payload of 15 bytes gives 43 here and 23 in the UDP
  // length below.
  put16(2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  // Protocol 17 is UDP.
  p[9] = 17;
  put32(12, from);
  put32(16, to);
  // Must come after the other IP header fields are filled in and while bytes 10 and 11 are still
  // zero; a field changed later would make the checksum wrong and the kernel would drop the
  // packet.
  put16(10, ipChecksum(p.data(), 20));
  put16(20, 40000);
  put16(22, port);
  put16(24, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

// The UDP payload of an IPv4 packet to `port`; empty for any other packet.
std::string udpPayload(const BYTE* p, DWORD size, uint16_t port) {
  // 28 bytes is the least that holds both headers, so the fixed offsets read here are in range.
  if (size < 28 || (p[0] >> 4) != 4 || p[9] != 17) return {};
  // The low four bits count 4-byte words, so options move the UDP header: 5 gives offset 20, 6
  // gives 24.
  size_t header = (p[0] & 0x0F) * 4u;
  // The length is checked again with the real header size before the destination port is read, and
  // this also keeps the subtraction below from wrapping. A datagram with no payload looks the same
  // to the caller as a foreign packet.
  if (size < header + 8 || (p[header + 2] << 8 | p[header + 3]) != port) return {};
  return std::string(reinterpret_cast<const char*>(p) + header + 8, size - header - 8);
}

// Owns at most one adapter and one session at a time. A test that ends or closes one itself must
// set the member to null, or TearDown will do it a second time.
class LabWintun : public testing::Test {
 public:  // the cases of a table reach the fixture through a reference
  void SetUp() override {
    // A fatal failure here skips the test body. TearDown still runs, but both handles are null
    // then, so it calls nothing through the empty table.
    ASSERT_NE(api().createAdapter, nullptr) << "the lab's wintun.dll did not load";
    SetEnvironmentVariableW(L"NORVANE_WINTUN_VIOLATIONS", report_.wstring().c_str());
  }
  void TearDown() override {
    // The session goes first because it runs on the adapter.
    if (session) api().endSession(session);
    if (adapter) api().closeAdapter(adapter);
    SetEnvironmentVariableW(L"NORVANE_WINTUN_VIOLATIONS", nullptr);
  }

  // The adapter with a running session and the address 10.88.0.1/24.
  void open() {
    // Each handle is stored in its member as soon as it exists, so if a later assertion leaves
    // this function early, TearDown still cleans up what was made.
    adapter = api().createAdapter(kAdapter, L"WireGuard", nullptr);
    ASSERT_NE(adapter, nullptr) << GetLastError();
    session = api().startSession(adapter, kCapacity);
    ASSERT_NE(session, nullptr) << GetLastError();
    Result<netlink::Socket> nl = netlink::Socket::open();
    ASSERT_TRUE(nl.ok()) << nl.error().text();
    std::optional<netlink::Link> link = nl->linkNamed("nvlt0");
    ASSERT_TRUE(link && link->up) << "the session brings the interface up";
    ASSERT_FALSE(nl->addAddress({link->index, kOwn, 24}));
  }

  // Sends a datagram from the namespace to 10.88.0.2:port, which the kernel routes into the
  // adapter.
  void sendIntoAdapter(uint16_t port, const std::string& payload) {
    // Port 0 lets the kernel pick a free source port.
    UniqueLinuxFd fd = udpSocket(kOwn, 0);
    SocketAddressIn to = socketAddress(kPeer, port);
    ASSERT_EQ(linux_call::sendto(fd.get(), payload.data(), payload.size(), &to, sizeof to),
              static_cast<int64_t>(payload.size()));
  }

  // Receives until the UDP packet to `port` arrives; other packets (the kernel's own) are
  // released on the way. Returns it unreleased, or nullptr.
  BYTE* receiveUdp(uint16_t port, std::string* payload) {
    // The event is waited on only when the ring is empty, and each wait has its own limit of
    // kGuardMs, so the limit is not one for the whole loop.
    HANDLE event = api().getReadWaitEvent(session);
    for (;;) {
      DWORD size = 0;
      BYTE* packet = api().receivePacket(session, &size);
      if (packet == nullptr) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
        // Any other error, such as ERROR_HANDLE_EOF once the adapter is gone, means that waiting
        // will bring no more packets.
        if (GetLastError() != ERROR_NO_MORE_ITEMS) return nullptr;
        if (WaitForSingleObject(event, kGuardMs) != WAIT_OBJECT_0) return nullptr;
        continue;
      }
      *payload = udpPayload(packet, size, port);
      // The caller now holds the packet and must release it before the session ends.
      if (!payload->empty()) return packet;
      // Without this the skipped packets would be reported as never released when the session
      // ends.
      api().releaseReceivePacket(session, packet);
    }
  }

  // The violations reported since the last call.
  std::string violations() {
    // Removing the file after reading it lets a test that runs several cases see each one's
    // reports alone. No file counts as no violations.
    std::string text = fs::exists(report_) ? readFile(report_) : "";
    fs::remove(report_);
    return text;
  }

  // Must be declared before report_, whose initializer uses its path.
  TempDir dir_;
  fs::path report_ = dir_.path() / "violations.txt";
  WintunAdapterHandle adapter = nullptr;
  WintunSessionHandle session = nullptr;
};

TEST_F(LabWintun, PacketsCrossTheTunBothWays) {
  open();
  sendIntoAdapter(7001, "to the engine");
  std::string payload;
  BYTE* packet = receiveUdp(7001, &payload);
  ASSERT_NE(packet, nullptr) << "no packet reached the receive ring";
  EXPECT_EQ(payload, "to the engine");
  // Needed for the empty report expected at the end of the test.
  api().releaseReceivePacket(session, packet);

  // The socket has to be bound before the packet is sent, or the kernel would find no receiver for
  // it.
  UniqueLinuxFd listener = udpSocket(kOwn, 7002);
  Bytes out = udpPacket(kPeer, kOwn, 7002, "from the engine");
  BYTE* slot = api().allocateSendPacket(session, static_cast<DWORD>(out.size()));
  ASSERT_NE(slot, nullptr) << GetLastError();
  std::memcpy(slot, out.data(), out.size());
  api().sendPacket(session, slot);
  // Waiting with a limit first keeps recv from blocking forever when the packet is lost.
  linux_call::PollFd ready{listener.get(), linux_call::kPOLLIN, 0};
  ASSERT_EQ(linux_call::poll(&ready, 1, kGuardMs), 1) << "the sent packet reached no socket";
  char buffer[64] = {};
  // A negative result from recv is raised to 0, so a failure compares as an empty string and is
  // not turned into a huge length.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<int64_t>(
                                    0, linux_call::recv(listener.get(), buffer, sizeof buffer)))),
            "from the engine");

  // Done here and not left to TearDown, because the removal of the interface and the report are
  // checked afterwards.
  api().endSession(session);
  session = nullptr;
  api().closeAdapter(adapter);
  adapter = nullptr;
  Result<netlink::Socket> nl = netlink::Socket::open();
  EXPECT_FALSE(nl->linkNamed("nvlt0")) << "closing the adapter removes the interface";
  EXPECT_EQ(violations(), "");
}

TEST_F(LabWintun, FullSendRingAndRemovedAdapterAnswerAsDocumented) {
  open();
  std::vector<BYTE*> held;
  while (BYTE* slot = api().allocateSendPacket(session, 1500)) held.push_back(slot);
  // Checks the allocation that ended the loop, so no other call may come between them.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUFFER_OVERFLOW));
  EXPECT_GT(held.size(), 0u);
  // Each slot takes at least its 1500 bytes of the ring; headers and padding can only lower the
  // count.
  EXPECT_LE(held.size(), kCapacity / 1500);
  for (BYTE* slot : held) api().sendPacket(session, slot);  // zeros: the kernel drops them
  BYTE* again = api().allocateSendPacket(session, 1500);
  EXPECT_NE(again, nullptr) << "sending gives the ring space back";
  if (again) api().sendPacket(session, again);

  // Removing the adapter under a running session ends its reads and allocations.
  api().closeAdapter(adapter);
  adapter = nullptr;
  DWORD size = 0;
  EXPECT_EQ(api().receivePacket(session, &size), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  EXPECT_EQ(api().allocateSendPacket(session, 100), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  // A timeout of 0 only looks at the event, so it must already be signalled.
  EXPECT_EQ(WaitForSingleObject(api().getReadWaitEvent(session), 0), DWORD(WAIT_OBJECT_0))
      << "a blocked reader must wake up to see the end";
  EXPECT_EQ(violations(), "");
}

// Runs each misuse on a fresh adapter and session and expects exactly one matching report. The
// refused ring capacity 0x30000 is 0x20000 + 0x10000, two bits set, so no power of two.
TEST_F(LabWintun, BrokenRulesOfTheContractAreReported) {
  struct Case {
    const char* name;
    std::function<void(LabWintun&)> misuse;
    const char* reported;
    // 0 means the code is not checked for this case.
    DWORD error = 0;  // GetLastError() after the misuse, when it fails a call
  };
  // Returns a packet that is still held, leaving it to the case to release it once, twice or not
  // at all.
  const auto receiveOne = [](LabWintun& t) {
    t.sendIntoAdapter(7003, "held");
    std::string payload;
    BYTE* p = t.receiveUdp(7003, &payload);
    EXPECT_NE(p, nullptr);
    return p;
  };
  // Clears the member so that the clean-up in the loop below does not end the session again and
  // add a second report.
  const auto endSession = [](LabWintun& t) {
    api().endSession(t.session);
    t.session = nullptr;
  };
  const Case cases[] = {
      {"a received packet never released",
       [&](LabWintun& t) {
         receiveOne(t);
         endSession(t);
       },
       "WintunEndSession: 1 received packet(s) never released"},
      {"a packet released twice",
       [&](LabWintun& t) {
         BYTE* p = receiveOne(t);
         api().releaseReceivePacket(t.session, p);
         api().releaseReceivePacket(t.session, p);
       },
       "is not a received packet that is still held"},
      {"a packet released that was never received",
       [](LabWintun& t) {
         // A buffer on the stack, so its address lies outside the receive ring.
         BYTE own[64] = {};
         api().releaseReceivePacket(t.session, own);
       },
       "is not a received packet that is still held"},
      {"an allocation never sent",
       [&](LabWintun& t) {
         api().allocateSendPacket(t.session, 40);
         endSession(t);
       },
       "WintunEndSession: 1 allocated packet(s) never passed to WintunSendPacket"},
      {"a packet sent twice",
       [](LabWintun& t) {
         BYTE* p = api().allocateSendPacket(t.session, 40);
         api().sendPacket(t.session, p);
         api().sendPacket(t.session, p);
       },
       "is not an allocated packet waiting to be sent"},
      {"a packet larger than the limit",
       [](LabWintun& t) {
         EXPECT_EQ(api().allocateSendPacket(t.session, kWintunMaxPacketSize + 1), nullptr);
       },
       "more than the largest packet", ERROR_INVALID_PARAMETER},
      {"a receive after the session ended",
       [&](LabWintun& t) {
         // Copied first, because endSession clears the member.
         WintunSessionHandle ended = t.session;
         endSession(t);
         DWORD size = 0;
         EXPECT_EQ(api().receivePacket(ended, &size), nullptr);
       },
       "WintunReceivePacket called with a session handle that is not open (ended)",
       ERROR_HANDLE_EOF},
      {"a session started on a closed adapter",
       [&](LabWintun& t) {
         endSession(t);
         WintunAdapterHandle closed = t.adapter;
         api().closeAdapter(t.adapter);
         t.adapter = nullptr;
         EXPECT_EQ(api().startSession(closed, kCapacity), nullptr);
       },
       "WintunStartSession called with an adapter handle that is not open (closed)",
       ERROR_INVALID_HANDLE},
      {"a ring capacity that is no power of two",
       [](LabWintun& t) { EXPECT_EQ(api().startSession(t.adapter, 0x30000), nullptr); },
       "ring capacity 0x30000", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    c.misuse(*this);
    // Read straight after the misuse, since the clean-up calls below may overwrite it.
    DWORD error = GetLastError();
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
    // Ends only what the misuse left open. The report is read after this, so violations found
    // while ending the session are included.
    if (session) api().endSession(session);
    if (adapter) api().closeAdapter(adapter);
    session = nullptr;
    adapter = nullptr;
    std::string report = violations();
    EXPECT_NE(report.find(c.reported), std::string::npos) << report;
    // A second line would mean that the misuse, or the clean-up after it, broke another rule as
    // well.
    EXPECT_EQ(split(trimSpace(report), "\n").size(), 1u) << "exactly one report: " << report;
  }
}

// --- netsh, route and ping ---

class LabHostTools : public LabWintun {
 protected:
  // The "?" keeps a file that cannot be read apart from an empty one.
  static std::string resolver() { return linux_call::readFile(kResolverFile).value_or("?"); }
  static std::vector<std::string> words(const std::string& line) { return fields(line); }
  // The output as the client reads it: the tool's bytes in code page 936.
  static std::string bytes(const ToolRun& run) { return toolOutputBytes(run); }
};

TEST_F(LabHostTools, NetshAndRouteChangeTheNamespaceAndAnswerAsOnWindows) {
  open();
  // Kept so that the step returning to dhcp can prove the file is restored to exactly this text.
  const std::string resolverBefore = resolver();
  Result<netlink::Socket> nl = netlink::Socket::open();
  ASSERT_TRUE(nl.ok());
  const int tun = nl->linkNamed("nvlt0")->index;
  const auto routeTo = [&](uint32_t destination, int prefix) -> std::optional<netlink::Route> {
    for (const netlink::Route& r : nl->routes().valueOr({}))
      if (r.destination == destination && r.prefix == prefix) return r;
    return std::nullopt;
  };
  const auto tunAddresses = [&] {
    std::vector<std::string> out;
    for (const netlink::Address& a : nl->addresses().valueOr({}))
      if (a.index == tun)
        out.push_back(netlink::formatAddress(a.address) + strformat("/%d", a.prefix));
    return out;
  };

  // One command with its expected exit status, part of its answer and a look at the namespace
  // afterwards.
  struct Step {
    const char* tool;
    const char* line;
    int status;
    const wchar_t* says;  // part of the answer
    std::function<void()> check = [] {};
  };
  // The order matters, as each step starts from the state the earlier ones left: the second add of
  // a route must fail because the first succeeded, and the second delete because the route is
  // gone.
  const Step steps[] = {
      {"route", "add 203.0.113.5 mask 255.255.255.255 198.51.100.1 metric 1", 0, L"操作完成!",
       [&] {
         auto r = routeTo(0xCB007105, 32);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->gateway, 0xC6336401u);
         EXPECT_EQ(r->metric, 1u);
       }},
      {"route", "add 203.0.113.5 mask 255.255.255.255 198.51.100.1 metric 1", 1,
       L"路由添加失败: 对象已存在。"},
      {"netsh",
       "interface ipv4 set address name=nvlt0 source=static address=10.9.0.7 "
       "mask=255.255.255.255 gateway=none",
       0, L"", [&] { EXPECT_EQ(tunAddresses(), std::vector<std::string>{"10.9.0.7/32"}); }},
      {"netsh", "interface ipv4 set subinterface nvlt0 mtu=1300 store=active", 0, L"确定。",
       [&] { EXPECT_EQ(nl->linkNamed("nvlt0")->mtu, 1300u); }},
      {"netsh", "interface ipv4 add route 0.0.0.0/1 nvlt0 0.0.0.0 metric=1 store=active", 0,
       L"确定。",
       [&] {
         auto r = routeTo(0, 1);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->index, tun);
         // Gateway 0 marks a route that leads directly onto the adapter.
         EXPECT_EQ(r->gateway, 0u);
       }},
      // A new address (the center moved the tunnel's) keeps the adapter's routes, as on Windows.
      {"netsh",
       "interface ipv4 set address name=nvlt0 source=static address=10.9.0.8 "
       "mask=255.255.255.255 gateway=none",
       0, L"",
       [&] {
         EXPECT_EQ(tunAddresses(), std::vector<std::string>{"10.9.0.8/32"});
         EXPECT_TRUE(routeTo(0, 1));
       }},
      {"netsh", "interface ipv4 add route 0.0.0.0/1 nvlt0 0.0.0.0 metric=1 store=active", 1,
       L"对象已存在。"},
      {"netsh",
       "interface ipv4 set dnsservers name=nvlt0 source=static address=223.5.5.5 "
       "register=primary validate=no",
       0, L""},
      {"netsh",
       "interface ipv4 add dnsservers name=nvlt0 address=114.114.114.114 index=2 validate=no", 0,
       L"",
       [&] {
         // Collects the servers in file order, because a resolver asks them in that order.
         std::vector<std::string> servers;
         for (const std::string& line : split(resolver(), "\n"))
           if (words(line).size() == 2 && words(line)[0] == "nameserver")
             servers.push_back(words(line)[1]);
         EXPECT_EQ(servers,
                   (std::vector<std::string>{"223.5.5.5", "114.114.114.114", "192.0.2.53"}))
             << "the adapter's servers first, then the namespace's own";
       }},
      {"netsh", "interface ipv4 delete route 0.0.0.0/1 interface=nvlt0 store=active", 0, L"确定。",
       [&] { EXPECT_FALSE(routeTo(0, 1)); }},
      {"netsh", "interface ipv4 delete route 0.0.0.0/1 interface=nvlt0 store=active", 1,
       L"找不到元素。"},
      {"netsh", "interface ipv4 set dnsservers name=nvlt0 source=dhcp", 0, L"",
       [&] { EXPECT_EQ(resolver(), resolverBefore); }},
      {"netsh", "interface ipv4 set address name=nosuch source=static address=10.9.0.8", 1,
       L"文件名、目录名或卷标语法不正确。"},
      {"netsh", "interface ipv4 show config", 1, L"以下命令没有找到: interface ipv4 show config"},
      {"route", "delete 203.0.113.5", 0, L"操作完成!",
       [&] { EXPECT_FALSE(routeTo(0xCB007105, 32)); }},
      {"route", "delete 203.0.113.5", 1, L"路由删除失败: 找不到元素。"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.tool) + " " + step.line);
    std::vector<std::string> args = split(step.line, " ");
    ToolRun run = std::string(step.tool) == "netsh" ? runNetsh(args) : runRoute(args);
    EXPECT_EQ(run.status, step.status);
    EXPECT_NE(run.output.find(step.says), std::wstring::npos);
    // Looks at the namespace itself, so a tool that prints success without doing anything still
    // fails.
    step.check();
  }
  EXPECT_EQ(violations(), "");
}

TEST_F(LabHostTools, RoutePrintIsReadByTheClientsOwnParser) {
  open();
  // With the tunnel's half-default route on the adapter, the physical gateway still wins.
  EXPECT_EQ(
      runNetsh(split("interface ipv4 add route 0.0.0.0/1 nvlt0 0.0.0.0 metric=1", " ")).status, 0);
  ToolRun printed = runRoute({"print", "-4", "0.0.0.0"});
  ASSERT_EQ(printed.status, 0);
  const std::wstring& table = printed.output;
  // The whole row is matched, column widths and line end included, because this is the text the
  // client's parser has to cope with.
  EXPECT_NE(table.find(L"          0.0.0.0          0.0.0.0     198.51.100.1   198.51.100.10"
                       L"     25\r\n"),
            std::wstring::npos);
  EXPECT_NE(table.find(L"          0.0.0.0        128.0.0.0             在链路上"
                       L"       10.88.0.1      6\r\n"),
            std::wstring::npos);
  EXPECT_EQ(table.find(L"10.88.0.0"), std::wstring::npos) << "other destinations are filtered";
  Result<DefaultRoute> route = gatewayFromRoutePrint(bytes(printed));
  ASSERT_TRUE(route.ok()) << route.error().text();
  EXPECT_EQ(route->gateway, "198.51.100.1");
  EXPECT_EQ(route->interface, "198.51.100.10");
}

TEST_F(LabHostTools, PingSendsRealEchoRequestsAndTheProbeReadsTheReplies) {
  struct Case {
    const char* target;
    int status;
    const wchar_t* line;
    bool probeOk;
    int loss;
  };
  // The first target is the namespace's own address on eth0, so the kernel answers it without any
  // other host.
  const Case cases[] = {
      {"198.51.100.10", 0, L"来自 198.51.100.10 的回复: 字节=32 时间", true, 0},
      // Through the default route, whose gateway never answers.
      {"192.0.2.99", 1, L"请求超时。", false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Two requests, each given 500 ms, which keeps the unanswered case short.
    ToolRun run = runPing({"-n", "2", "-w", "500", c.target});
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.output.find(c.line), std::wstring::npos);
    EXPECT_NE(run.output.find(L"数据包: 已发送 = 2，"), std::wstring::npos);
    // The 2 must match the -n above, as it tells the parser how many requests were made.
    PingResult probe = parsePingOutput(bytesToString(bytes(run)), 2);
    EXPECT_EQ(probe.ok, c.probeOk);
    EXPECT_EQ(probe.lossPercent, c.loss);
  }
}

}  // namespace
