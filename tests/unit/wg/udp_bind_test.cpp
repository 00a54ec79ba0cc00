// The platform's UDP binding on this host's own sockets; datagrams go over loopback only.

#include <errno.h>
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "wg/conn/bind.h"
#ifdef __linux__
#include "wg/conn/bind_udp_linux.h"
#endif

namespace wg {
namespace {

TEST(UdpBind, TakenPortIsAddressInUseAndCloseEndsReceivers) {
  auto first = createUdpBind();
  auto opened = first->open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_NE(opened->port, 0);

  auto second = createUdpBind();
  auto refused = second->open(opened->port);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::AddressInUse)) << refused.error().text();
  EXPECT_TRUE(refused.error().is(ErrorKind::Os)) << refused.error().text();
  EXPECT_FALSE(isBindClosed(refused.error()));

  // A receiver blocked in the system returns the closed error once the bind is closed.
  Error received;
  std::thread receiver([&] {
    std::vector<uint8_t> arena(first->receiveArenaSize());
    std::span<uint8_t> datagrams[1];
    Endpoint sources[1];
    received = opened->receivers[0](arena, datagrams, sources).error();
  });
  first->close();
  receiver.join();
  EXPECT_TRUE(isBindClosed(received)) << received.text();
  EXPECT_TRUE(isBindClosed(first->send({}, Endpoint::v4({127, 0, 0, 1}, 9))));
}

#ifdef __linux__
// Sends datagrams of the given sizes (each filled with its own index) to the bind itself and
// checks they come back whole, in order, inside the arena, through receive calls with room
// for `room` datagrams each.
void roundTrip(Bind& bind, const Bind::Opened& opened, const std::vector<size_t>& lengths,
               size_t room) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < lengths.size(); ++i)
    datagrams.emplace_back(lengths[i], static_cast<uint8_t>(i * 7 + 1));
  std::vector<std::span<const uint8_t>> bufs(datagrams.begin(), datagrams.end());
  ASSERT_FALSE(bind.send(bufs, Endpoint::v4({127, 0, 0, 1}, opened.port)));
  std::vector<uint8_t> arena(bind.receiveArenaSize());
  std::vector<std::span<uint8_t>> received(room);
  std::vector<Endpoint> sources(room);
  size_t seen = 0;
  while (seen < datagrams.size()) {
    auto n = opened.receivers[0](arena, received, sources);
    ASSERT_TRUE(n.ok()) << n.error().text();
    for (size_t i = 0; i < *n; ++i, ++seen) {
      ASSERT_LT(seen, datagrams.size());
      ASSERT_GE(received[i].data(), arena.data());
      ASSERT_LE(received[i].data() + received[i].size(), arena.data() + arena.size());
      EXPECT_EQ(std::vector<uint8_t>(received[i].begin(), received[i].end()), datagrams[seen])
          << "datagram " << seen;
      EXPECT_EQ(sources[i].port(), opened.port);
    }
  }
}

TEST(UdpBind, RunsOfDatagramsArriveWholeAndInOrderWithAndWithoutOffloads) {
  const std::vector<std::vector<size_t>> shapes = {
      {1200, 1200, 1200, 400},               // one run with a short last segment
      std::vector<size_t>(70, 1000),         // more than one segmented send may carry
      {300, 500, 500, 100, 100, 900, 32},    // runs broken by larger datagrams
      {1472},                                // alone
      std::vector<size_t>(60, 1100),         // over the largest segmented payload
      {3000, 100, 65507, 2049, 2048, 9000},  // longer than the receiver's dense slots
  };
  for (bool offloads : {true, false}) {
    UdpBindOptions options;
    options.offloads = offloads;
    auto bind = createUdpBind(options);
    auto opened = bind->open(0);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    // With offloads a coalesced message is kept only as far as the room goes, so the room
    // is the bind's batch; without them any room works.
    for (size_t room : {bind->batchSize(), offloads ? bind->batchSize() : size_t{3}}) {
      for (auto& lengths : shapes) {
        SCOPED_TRACE(testing::Message() << "offloads " << offloads << ", room " << room
                                        << ", first length " << lengths[0]);
        roundTrip(*bind, *opened, lengths, room);
      }
    }
  }
}

TEST(UdpBind, RefusedSegmentedSendsGoAgainAsSingleDatagrams) {
  // EIO: the device cannot segment, so segmentation stays off; EINVAL: segments larger than
  // the route's MTU, refused for this send only.
  struct Case {
    int error;
    int refusalsAtMost;
  };
  for (Case c : {Case{EIO, 1}, Case{EINVAL, 2}}) {
    SCOPED_TRACE(c.error);
    std::atomic<int> refused{0}, plain{0};
    UdpBindOptions options;
    options.sendHook = [&](int fd, mmsghdr* msgs, unsigned count) {
      for (unsigned i = 0; i < count; ++i) {
        if (msgs[i].msg_hdr.msg_controllen) {
          ++refused;
          errno = c.error;
          return -1;
        }
      }
      ++plain;
      return ::sendmmsg(fd, msgs, count, 0);
    };
    auto bind = createUdpBind(options);
    auto opened = bind->open(0);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    roundTrip(*bind, *opened, std::vector<size_t>(10, 800), 64);
    roundTrip(*bind, *opened, std::vector<size_t>(10, 800), 64);
    // Kernels without segmentation never try it.
    EXPECT_LE(refused.load(), c.refusalsAtMost);
    EXPECT_EQ(plain.load(), 2);
  }
}

// A datagram too long for UDP is refused by the system; the ones after it in the same send go
// out all the same, and the send reports the refusal.
TEST(UdpBind, ARefusedDatagramDoesNotTakeTheRestOfItsSendWithIt) {
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads" : "no offloads");
    UdpBindOptions options;
    options.offloads = offloads;
    auto bind = createUdpBind(options);
    auto opened = bind->open(0);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    const std::vector<uint8_t> small(100, 1), tooLong(70000, 2), last(80, 3);
    std::span<const uint8_t> bufs[] = {small, tooLong, small, small, last};
    Error e = bind->send(bufs, Endpoint::v4({127, 0, 0, 1}, opened->port));
    EXPECT_EQ(e.code(), EMSGSIZE) << e.text();
    // A send of its own marks the end of what the first one brought.
    const std::vector<uint8_t> marker(50, 4);
    std::span<const uint8_t> end[] = {marker};
    ASSERT_FALSE(bind->send(end, Endpoint::v4({127, 0, 0, 1}, opened->port)));
    std::vector<uint8_t> arena(bind->receiveArenaSize());
    std::vector<std::span<uint8_t>> received(bind->batchSize());
    std::vector<Endpoint> sources(received.size());
    std::vector<size_t> sizes;
    while (sizes.empty() || sizes.back() != marker.size()) {
      auto n = opened->receivers[0](arena, received, sources);
      ASSERT_TRUE(n.ok()) << n.error().text();
      for (size_t i = 0; i < *n; ++i) sizes.push_back(received[i].size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 80, 50}));
  }
}

// A received message whose control data was cut short (MSG_CTRUNC) may be datagrams coalesced
// with their segment size lost: it is dropped, not handed on as one datagram.
TEST(UdpBind, AMessageWithItsControlDataCutIsDropped) {
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads" : "no offloads");
    std::atomic<bool> cut{false};
    UdpBindOptions options;
    options.offloads = offloads;
    options.receiveHook = [&](int fd, mmsghdr* msgs, unsigned count) {
      int got = ::recvmmsg(fd, msgs, count, MSG_WAITFORONE, nullptr);
      if (got > 0 && !cut.exchange(true)) {
        msgs[0].msg_hdr.msg_flags |= MSG_CTRUNC;
        msgs[0].msg_hdr.msg_controllen = 0;
      }
      return got;
    };
    auto bind = createUdpBind(options);
    auto opened = bind->open(0);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    const Endpoint self = Endpoint::v4({127, 0, 0, 1}, opened->port);
    const std::vector<uint8_t> run(1000, 1), marker(50, 2);
    std::span<const uint8_t> first[] = {run, run, run, run}, second[] = {marker};
    ASSERT_FALSE(bind->send(first, self));
    // From a socket of its own, so it is never coalesced with the run.
    auto other = createUdpBind();
    ASSERT_TRUE(other->open(0).ok());
    ASSERT_FALSE(other->send(second, self));
    std::vector<uint8_t> arena(bind->receiveArenaSize());
    std::vector<std::span<uint8_t>> received(bind->batchSize());
    std::vector<Endpoint> sources(received.size());
    std::vector<size_t> sizes;
    while (sizes.empty() || sizes.back() != marker.size()) {
      auto n = opened->receivers[0](arena, received, sources);
      ASSERT_TRUE(n.ok()) << n.error().text();
      for (size_t i = 0; i < *n; ++i) sizes.push_back(received[i].size());
    }
    // The first message is gone, whatever it held; the rest (if the run came apart) arrive.
    for (size_t size : sizes) EXPECT_TRUE(size == run.size() || size == marker.size()) << size;
    EXPECT_LT(sizes.size(), 5u);
  }
}

// Out of descriptors, opening fails at the socket, with the system's reason.
TEST(UdpBind, NoDescriptorLeftIsTheSocketsError) {
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free number: every one below it is taken, so a limit there leaves none.
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto bind = createUdpBind();
  auto opened = bind->open(0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), EMFILE) << opened.error().text();
}

TEST(UdpBind, OtherSendErrorsAreReported) {
  UdpBindOptions options;
  options.sendHook = [](int, mmsghdr*, unsigned) {
    errno = EPERM;
    return -1;
  };
  auto bind = createUdpBind(options);
  auto opened = bind->open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::vector<uint8_t> datagram(100);
  std::span<const uint8_t> bufs[] = {datagram, datagram};
  Error e = bind->send(bufs, Endpoint::v4({127, 0, 0, 1}, opened->port));
  EXPECT_EQ(e.code(), EPERM) << e.text();
}
#endif

}  // namespace
}  // namespace wg
