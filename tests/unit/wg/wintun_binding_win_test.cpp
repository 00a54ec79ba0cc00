// The Wintun binding under Wine against our fake wintun.dll: the library is found by base name
// once a copy is in the process, every function resolves, and calls through our declarations
// keep the library's contracts (arguments, results, last-error codes).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_wintun/fake_wintun.h"
#include "wg/tun/wintun_api.h"

namespace {

// Holds plain pointers with no destructor, so nothing here unloads the library. A null `api` or an
// unattached `fake` marks a failed load, and the fixture checks both before a test uses them.
struct Binding {
  const WintunApi* api = nullptr;
  FakeWintun fake;
};

// The fake, loaded the way ensureWintun loads a private copy, and the binding over it.
const Binding& binding() {
  // Runs once per process, on first use. The fake has to be loaded before loadWintun(), which
  // looks the library up by base name and is meant to meet the copy already in the process.
  static const Binding b = [] {
    Binding b;
    if (loadFakeWintun() == nullptr) return b;
    // A failed loadWintun() leaves `api` null but still attaches the fake, so SetUp can tell a
    // missing binding from a missing module.
    if (auto api = loadWintun()) b.api = *api;
    b.fake.attach();
    return b;
  }();
  return b;
}

class WintunBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests may
    // dereference `api` and `fake` without checks of their own.
    ASSERT_NE(binding().api, nullptr) << "the fake wintun.dll did not load";
    ASSERT_NE(binding().fake.module, nullptr);
    api = binding().api;
    fake = &binding().fake;
    // The fake's counter runs on across tests. Comparing it with its value at the start keeps
    // misuse in one test from failing the next.
    misuseBefore = fake->misuseCount();
  }
  void TearDown() override { EXPECT_EQ(fake->misuseCount(), misuseBefore); }

  const WintunApi* api = nullptr;
  const FakeWintun* fake = nullptr;
  DWORD misuseBefore = 0;
};

// Takes ints so that literals need no casts. Each value is converted to BYTE, so one above 255
// would keep only its low eight bits.
std::vector<BYTE> bytes(std::initializer_list<int> values) {
  return std::vector<BYTE>(values.begin(), values.end());
}

}  // namespace

TEST_F(WintunBinding, BaseNameLoadFindsTheModuleAlreadyLoaded) {
  // Every pointer comes from the fake: the restricted search did not look elsewhere.
  EXPECT_EQ(kWintunSearchFlags, 0xA00u);
  // The function types differ, so each pointer is cast to void* to fit one table beside its export
  // name.
  const std::pair<const char*, void*> resolved[] = {
      {"WintunCreateAdapter", reinterpret_cast<void*>(api->createAdapter)},
      {"WintunOpenAdapter", reinterpret_cast<void*>(api->openAdapter)},
      {"WintunCloseAdapter", reinterpret_cast<void*>(api->closeAdapter)},
      {"WintunDeleteDriver", reinterpret_cast<void*>(api->deleteDriver)},
      {"WintunGetAdapterLUID", reinterpret_cast<void*>(api->getAdapterLuid)},
      {"WintunGetRunningDriverVersion", reinterpret_cast<void*>(api->getRunningDriverVersion)},
      {"WintunSetLogger", reinterpret_cast<void*>(api->setLogger)},
      {"WintunStartSession", reinterpret_cast<void*>(api->startSession)},
      {"WintunEndSession", reinterpret_cast<void*>(api->endSession)},
      {"WintunGetReadWaitEvent", reinterpret_cast<void*>(api->getReadWaitEvent)},
      {"WintunReceivePacket", reinterpret_cast<void*>(api->receivePacket)},
      {"WintunReleaseReceivePacket", reinterpret_cast<void*>(api->releaseReceivePacket)},
      {"WintunAllocateSendPacket", reinterpret_cast<void*>(api->allocateSendPacket)},
      {"WintunSendPacket", reinterpret_cast<void*>(api->sendPacket)},
  };
  for (const auto& [name, pointer] : resolved) {
    SCOPED_TRACE(name);
    // Asking the fake's own module for the same name catches both a pointer taken from another
    // library and one stored in the wrong field.
    EXPECT_EQ(pointer, reinterpret_cast<void*>(GetProcAddress(fake->module, name)));
  }
  // Later calls hand out the same table.
  auto again = loadWintun();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, api);
}

TEST_F(WintunBinding, MissingFunctionIsNamed) {
  // kernel32.dll is present in every Win32 process and exports none of these names, so resolving
  // fails at the first lookup. The expected text therefore also pins WintunCreateAdapter as the
  // function reported first.
  auto result = resolveWintunApi(GetModuleHandleW(L"kernel32.dll"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "wintun.dll 缺少函数 WintunCreateAdapter");
}

TEST_F(WintunBinding, AdapterLifecycle) {
  const DWORD before = fake->adapterCount();

  WintunAdapterHandle created = api->createAdapter(L"binding-test", L"WireGuard", nullptr);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(fake->adapterCount(), before + 1);
  EXPECT_NE(api->getRunningDriverVersion(), 0u);

  // Clearing the last error first proves that the code read below was set by the call and is not
  // left over.
  SetLastError(0);
  EXPECT_EQ(api->createAdapter(L"binding-test", L"WireGuard", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  WintunAdapterHandle opened = api->openAdapter(L"binding-test");
  ASSERT_NE(opened, nullptr);
  // Both start at zero, so a call that wrote nothing would fail the non-zero check instead of
  // passing as two equal values.
  uint64_t luidCreated = 0, luidOpened = 0;
  api->getAdapterLuid(created, &luidCreated);
  api->getAdapterLuid(opened, &luidOpened);
  EXPECT_NE(luidCreated, 0u);
  EXPECT_EQ(luidOpened, luidCreated);

  api->closeAdapter(opened);  // only the creator's handle removes the adapter
  EXPECT_EQ(fake->adapterCount(), before + 1);
  api->closeAdapter(created);
  EXPECT_EQ(fake->adapterCount(), before);

  SetLastError(0);
  EXPECT_EQ(api->openAdapter(L"binding-test"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Closing a null handle has to be accepted quietly; TearDown would notice if the fake counted it
  // as misuse.
  api->closeAdapter(nullptr);
}

TEST_F(WintunBinding, LoggerReceivesTheLibrarysMessages) {
  // The logger is a captureless lambda, so it can reach only static storage. The list is cleared
  // because it outlives one run of the test.
  static std::vector<std::wstring> messages;
  messages.clear();
  api->setLogger([](WintunLogLevel, DWORD64 timestamp, LPCWSTR message) {
    // A message with a zero timestamp is dropped, so the count below also checks that the
    // timestamp arrives.
    if (timestamp != 0) messages.push_back(message);
  });
  WintunAdapterHandle adapter = api->createAdapter(L"logged", L"WireGuard", nullptr);
  api->closeAdapter(adapter);
  // Reset before the assertions, since a failing ASSERT returns at once and would leave the logger
  // installed for later tests.
  api->setLogger(nullptr);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find(L"logged"), std::wstring::npos);
}

TEST_F(WintunBinding, SessionCapacityMustBeAPowerOfTwoWithinBounds) {
  WintunAdapterHandle adapter = api->createAdapter(L"capacity", L"WireGuard", nullptr);
  ASSERT_NE(adapter, nullptr);
  struct Case {
    DWORD capacity;
    bool accepted;
  };
  // Both bounds are accepted themselves. Half the minimum and twice the maximum are powers of two
  // but out of range, while 0x300000 is in range but is 0x200000 + 0x100000, so not a power of
  // two.
  for (Case c : {Case{kWintunMinRingCapacity, true}, Case{kWintunMaxRingCapacity, true},
                 Case{0x400000, true}, Case{kWintunMinRingCapacity / 2, false},
                 Case{kWintunMaxRingCapacity * 2, false}, Case{0x300000, false}, Case{0, false}}) {
    SCOPED_TRACE(c.capacity);
    SetLastError(0);
    WintunSessionHandle session = api->startSession(adapter, c.capacity);
    EXPECT_EQ(session != nullptr, c.accepted);
    if (session)
      api->endSession(session);
    else
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  api->closeAdapter(adapter);
}

TEST_F(WintunBinding, PacketsThroughTheRings) {
  WintunAdapterHandle adapter = api->createAdapter(L"rings", L"WireGuard", nullptr);
  ASSERT_NE(adapter, nullptr);
  // The smallest ring lets the fill loop at the end run out of space after very few packets.
  WintunSessionHandle session = api->startSession(adapter, kWintunMinRingCapacity);
  ASSERT_NE(session, nullptr);
  HANDLE readEvent = api->getReadWaitEvent(session);
  ASSERT_NE(readEvent, nullptr);

  // Receive: empty ring, then the read-wait event is signalled while a packet waits.
  DWORD size = 0;
  SetLastError(0);
  EXPECT_EQ(api->receivePacket(session, &size), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(WaitForSingleObject(readEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  const std::vector<BYTE> in = bytes({0x45, 0, 0, 20, 1, 2, 3});
  ASSERT_TRUE(fake->inject(L"rings", in.data(), static_cast<DWORD>(in.size())));
  EXPECT_EQ(WaitForSingleObject(readEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  BYTE* packet = api->receivePacket(session, &size);
  ASSERT_NE(packet, nullptr);
  // The bytes are copied out before the release, because the packet pointer refers to ring memory
  // that the release gives back.
  EXPECT_EQ(std::vector<BYTE>(packet, packet + size), in);
  api->releaseReceivePacket(session, packet);
  EXPECT_EQ(WaitForSingleObject(readEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Send: packets come out in order; a full ring refuses with ERROR_BUFFER_OVERFLOW.
  for (BYTE tag : {BYTE(1), BYTE(2)}) {
    // Allocation reserves the slot and sendPacket() publishes it, so the payload has to be written
    // between the two calls.
    BYTE* slot = api->allocateSendPacket(session, 3);
    ASSERT_NE(slot, nullptr);
    slot[0] = tag, slot[1] = 0xAA, slot[2] = 0xBB;
    api->sendPacket(session, slot);
  }
  EXPECT_EQ(fake->drainOne(L"rings"), bytes({1, 0xAA, 0xBB}));
  EXPECT_EQ(fake->drainOne(L"rings"), bytes({2, 0xAA, 0xBB}));
  EXPECT_TRUE(fake->drainOne(L"rings").empty());

  // Slots are kept allocated but unsent, so their space stays taken and the ring fills up.
  std::vector<BYTE*> held;
  for (;;) {
    BYTE* slot = api->allocateSendPacket(session, kWintunMaxPacketSize);
    if (slot == nullptr) break;
    held.push_back(slot);
    // The limit only stops the loop from running on if the ring never refuses.
    ASSERT_LT(held.size(), 4u) << "a 128 KiB ring holds at most one 64 KiB packet";
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  // Every reserved slot is sent before the session ends, so none is left outstanding.
  for (BYTE* slot : held) api->sendPacket(session, slot);

  api->endSession(session);
  api->closeAdapter(adapter);
}
