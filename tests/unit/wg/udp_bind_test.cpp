// The platform's UDP binding on this host's own sockets: nothing is sent.

#include <gtest/gtest.h>

#include <thread>

#include "wg/bind.h"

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
    uint8_t buffer[64];
    std::span<uint8_t> bufs[] = {buffer};
    size_t sizes[1];
    Endpoint sources[1];
    received = opened->receivers[0](bufs, sizes, sources).error();
  });
  first->close();
  receiver.join();
  EXPECT_TRUE(isBindClosed(received)) << received.text();
  EXPECT_TRUE(isBindClosed(first->send({}, Endpoint::v4({127, 0, 0, 1}, 9))));
}

}  // namespace
}  // namespace wg
