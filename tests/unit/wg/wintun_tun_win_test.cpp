// The engine's Windows Tun over our fake wintun.dll: packets the host sends are read, packets
// written reach the host, and close ends the session and removes the adapter.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "tests/support/fake_wintun/fake_wintun.h"
#include "wg/conn/bind_memory.h"
#include "wg/device.h"
#include "wg/tun/tun.h"
#include "wg/tun/wintun_api.h"

namespace {

// If the load fails, the function pointers stay null. Callers therefore compare a member such as
// `misuseCount` with nullptr before they call any of them.
const FakeWintun& fake() {
  static const FakeWintun f = [] {
    FakeWintun f;
    if (loadFakeWintun() != nullptr) f.attach();
    return f;
  }();
  return f;
}

using Packet = std::vector<uint8_t>;

class WintunTun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fake().misuseCount, nullptr) << "the fake wintun.dll did not load";
    // Both counts are taken before createTun(), so TearDown can tell that the adapter made here is
    // gone again and that no call broke the library's rules.
    adaptersBefore = fake().adapterCount();
    misuseBefore = fake().misuseCount();
    auto created = wg::createTun("vpnclient", 1300);
    ASSERT_TRUE(created.ok()) << created.error().text();
    tun = std::move(*created);
  }
  void TearDown() override {
    // `tun` is null when SetUp stopped early. A test that has already closed it is fine too, as a
    // second close does nothing.
    if (tun) tun->close();
    EXPECT_EQ(fake().adapterCount(), adaptersBefore);
    EXPECT_EQ(fake().misuseCount(), misuseBefore);
  }

  // The ASSERT returns from this helper only; the calling test records the failure and goes on.
  // The adapter name has to match the one given to createTun().
  void inject(const Packet& p) {
    ASSERT_TRUE(fake().inject(L"vpnclient", p.data(), static_cast<DWORD>(p.size())));
  }

  // One read() into `count` buffers of `capacity` bytes with `offset` bytes reserved.
  Result<std::vector<Packet>> readBatch(size_t count, size_t capacity, size_t offset) {
    // The 0xEE fill is a marker: if the read touches the reserved bytes at the front, the
    // comparison below shows it.
    std::vector<Packet> buffers(count, Packet(capacity, 0xEE));
    // The spans only view `buffers`, which must be neither resized nor destroyed while they are in
    // use.
    std::vector<std::span<uint8_t>> spans(buffers.begin(), buffers.end());
    std::vector<size_t> sizes(count);
    // A failed read leaves here with its error unchanged, which lets the tests tell a closed Tun
    // from a lost adapter.
    size_t n = TRY(tun->read(spans, sizes, offset));
    std::vector<Packet> got;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(Packet(buffers[i].begin(), buffers[i].begin() + offset), Packet(offset, 0xEE))
          << "the bytes before the offset belong to the engine";
      // A size counts the packet alone, without the offset. With offset 16 and size 4, the packet
      // is bytes 16 to 19 of its buffer.
      got.emplace_back(buffers[i].begin() + offset, buffers[i].begin() + offset + sizes[i]);
    }
    return got;
  }

  std::unique_ptr<wg::Tun> tun;
  DWORD adaptersBefore = 0;
  DWORD misuseBefore = 0;
};

}  // namespace

TEST_F(WintunTun, CreatesTheAdapterWithItsSession) {
  EXPECT_EQ(fake().adapterCount(), adaptersBefore + 1);
  // This is an absolute count, so it also requires that no earlier test left a session open.
  EXPECT_EQ(fake().sessionCount(), 1u);
  // Always the same GUID, c5f9ff6f-1d89-5eee-8b66-5d671d33a526: one network profile, not one
  // per connect.
  GUID guid{};
  ASSERT_TRUE(fake().requestedGuid(L"vpnclient", &guid));
  const GUID expected = {
      0xc5f9ff6f, 0x1d89, 0x5eee, {0x8b, 0x66, 0x5d, 0x67, 0x1d, 0x33, 0xa5, 0x26}};
  // A GUID is 16 bytes without padding, so comparing raw memory compares exactly its fields.
  EXPECT_EQ(std::memcmp(&guid, &expected, sizeof guid), 0);
  auto mtu = tun->mtu();
  ASSERT_TRUE(mtu.ok());
  EXPECT_EQ(*mtu, 1300);
  EXPECT_GE(tun->batchSize(), 1u);
}

TEST_F(WintunTun, ReadsWhatTheHostSent) {
  const Packet a{0x45, 1, 2, 3}, b{0x45, 4}, c{0x60, 5, 6};
  inject(a);
  inject(b);
  inject(c);
  auto batch = readBatch(2, 64, 16);  // fewer buffers than packets: the rest waits
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  EXPECT_EQ(*batch, (std::vector<Packet>{a, b}));
  // Four buffers are offered but one packet waits: the read returns the short batch instead of
  // blocking until the rest are filled.
  batch = readBatch(4, 64, 16);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, (std::vector<Packet>{c}));
}

TEST_F(WintunTun, PacketTooLongForItsBufferIsDroppedAndTheReadReturns) {
  const Packet a{0x45, 1}, big(100, 0x45), small{0x45, 7};
  inject(a);
  inject(big);
  inject(small);
  // The read ends at the packet it drops, so the engine can look at the MTU again.
  auto batch = readBatch(4, 16 + 99, 16);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, (std::vector<Packet>{a}));
  // The next read starts with `small`, which shows that the long packet was consumed and is not
  // tried again.
  batch = readBatch(4, 16 + 99, 16);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, (std::vector<Packet>{small}));
}

TEST_F(WintunTun, BlockedReadWakesForAPacket) {
  auto reader = std::async(std::launch::async, [this] { return readBatch(4, 64, 0); });
  // A timeout means the read has not returned on the empty ring; a read that gave up at once would
  // make the future ready.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const Packet p{0x45, 9, 9};
  inject(p);
  auto batch = reader.get();
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(*batch, (std::vector<Packet>{p}));
}

TEST_F(WintunTun, WritesReachTheHostInOrder) {
  // The two 0xFF bytes stand for the space reserved by the offset of 2. They must not reach the
  // host, so `a` comes out as 0x45, 1.
  const Packet a{0xFF, 0xFF, 0x45, 1}, b{0xFF, 0xFF, 0x45, 2, 3};
  std::vector<std::span<const uint8_t>> packets{a, b};
  ASSERT_FALSE(tun->write(packets, 2).failed());
  EXPECT_EQ(fake().drainOne(L"vpnclient"), (std::vector<BYTE>{0x45, 1}));
  EXPECT_EQ(fake().drainOne(L"vpnclient"), (std::vector<BYTE>{0x45, 2, 3}));
  EXPECT_TRUE(fake().drainOne(L"vpnclient").empty());
}

TEST_F(WintunTun, CloseEndsABlockedReadAndReleasesTheAdapter) {
  auto reader = std::async(std::launch::async, [this] { return readBatch(4, 64, 0); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Called while another thread is inside read(), so close has to wake that reader as well as free
  // the session and adapter.
  tun->close();
  auto batch = reader.get();
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(wg::isTunClosed(batch.error())) << batch.error().text();

  EXPECT_EQ(fake().sessionCount(), 0u);
  EXPECT_EQ(fake().adapterCount(), adaptersBefore);
  const Packet p{0x45};
  std::vector<std::span<const uint8_t>> packets{p};
  EXPECT_TRUE(wg::isTunClosed(tun->write(packets, 0)));
  EXPECT_TRUE(wg::isTunClosed(readBatch(1, 64, 0).error()));
  tun->close();  // again: nothing more happens
}

// Does not use the fixture, whose SetUp needs a successful createTun().
TEST(WintunTunCreate, FailuresLeaveNoAdapterBehind) {
  ASSERT_NE(fake().fail, nullptr) << "the fake wintun.dll did not load";
  struct Case {
    const char* function;
  };
  // The first case fails before an adapter exists. The second fails after it was created, so
  // createTun() has to remove it again.
  for (Case c : {Case{"WintunCreateAdapter"}, Case{"WintunStartSession"}}) {
    SCOPED_TRACE(c.function);
    const DWORD adapters = fake().adapterCount();
    fake().fail(c.function, ERROR_ACCESS_DENIED);
    auto created = wg::createTun("vpnclient", 1300);
    // Code 0 lifts the forced failure. It comes before the assertions, so a failing one cannot
    // leave it active for later tests.
    fake().fail(c.function, 0);
    ASSERT_FALSE(created.ok());
    // rfind() with position 0 can match only at the start, so this is a prefix test: the error
    // begins with the name of the failing function.
    EXPECT_EQ(created.error().text().rfind(std::string(c.function) + ": ", 0), 0u)
        << created.error().text();
    EXPECT_EQ(fake().adapterCount(), adapters);
    EXPECT_EQ(fake().sessionCount(), 0u);
  }
}

TEST_F(WintunTun, AnAdapterTakenAwayEndsTheDeviceWithAClearFault) {
  auto reader = std::async(std::launch::async, [this] { return readBatch(4, 64, 0); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(fake().removeAdapter(L"vpnclient"));
  auto batch = reader.get();
  ASSERT_FALSE(batch.ok());
  EXPECT_FALSE(wg::isTunClosed(batch.error())) << "a lost adapter is a fault, not a shutdown";
  // The text names the call that met the loss: WintunReceivePacket for a read,
  // WintunAllocateSendPacket for the write below.
  EXPECT_EQ(batch.error().text().rfind("虚拟网卡已被移除: WintunReceivePacket", 0), 0u)
      << batch.error().text();
  const Packet p{0x45};
  std::vector<std::span<const uint8_t>> packets{p};
  Error written = tun->write(packets, 0);
  EXPECT_EQ(written.text().rfind("虚拟网卡已被移除: WintunAllocateSendPacket", 0), 0u)
      << written.text();

  // The engine over such an adapter: its reader reports the loss, which is what the tunnel's
  // engineFailure and so the session's watchdog read.
  auto created = wg::createTun("vpnclient2", 1300);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // Declared before `dev`, so it is destroyed after the device that uses a bind made from it.
  wg::MemoryNetwork network;
  auto dev =
      wg::Device::create(std::move(*created), network.createBind({192, 0, 2, 10}), wg::Logger{});
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_FALSE((*dev)->failure());
  ASSERT_TRUE(fake().removeAdapter(L"vpnclient2"));
  // The loss is reported asynchronously, so this polls in 1 ms steps, up to 5000 times, and stops
  // as soon as a failure appears. If none does, the check below fails on the empty text.
  for (int i = 0; i < 5000 && !(*dev)->failure(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE((*dev)->failure().text().find("虚拟网卡已被移除"), std::string::npos)
      << (*dev)->failure().text();
  (*dev)->close();
}

TEST(WintunTunLog, TheLibrarysMessagesAndTheDriverVersionReachTheLog) {
  ASSERT_NE(fake().misuseCount, nullptr) << "the fake wintun.dll did not load";
  // The lines and their lock are static, so the callback needs no capture and never refers to a
  // finished stack frame.
  static std::mutex mu;
  static std::vector<std::string> lines;
  setWintunLog([](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  // Refusing the session makes one createTun() call both create and remove its adapter, which
  // gives the three lines expected below.
  fake().fail("WintunStartSession", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(wg::createTun("logged", 1300).ok());
  fake().fail("WintunStartSession", 0);
  // An empty function turns logging off; the adapter named "unlogged" is then created and closed
  // without adding a line.
  setWintunLog({});
  auto unlogged = wg::createTun("unlogged", 1300);  // nothing more is written
  ASSERT_TRUE(unlogged.ok()) << unlogged.error().text();
  (*unlogged)->close();
  std::lock_guard lock(mu);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"wintun Created adapter logged", "wintun 驱动版本 0.14",
                                      "wintun Removed adapter logged"}));
}
