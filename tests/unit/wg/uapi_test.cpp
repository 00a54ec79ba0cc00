// The configuration protocol against one device: errors, what stays applied, exact output.

#include "wg/uapi.h"

#include <gtest/gtest.h>

#include "wg/conn/bind_memory.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/tun/tun_memory.h"

namespace wg {
namespace {

const std::string kPrivate = "a8c80d08c78c2dba01532c5739e7fdd537b0f68c32c786d637ce9f08a75e8759";
const std::string kPeer1 = "c46a2fdbf86d9dfd06100909ba8f36e41b1c08fb35740198dcd2664ca70f1d21";
const std::string kPeer2 = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kPsk = "2222222222222222222222222222222222222222222222222222222222222222";
const std::string kZero(64, '0');

class Uapi : public testing::Test {
 protected:
  void SetUp() override {
    device = Device::create(std::make_unique<MemoryTun>(), net.createBind({192, 0, 2, 1}), Logger{},
                            DeviceOptions{&clock})
                 .value();
  }
  std::string ownPublic() {
    Key k;
    EXPECT_FALSE(parseHexKey(kPrivate, k.span()));
    return toHex(derivePublicKey(k).value());
  }
  FakeClock clock;
  MemoryNetwork net;
  std::unique_ptr<Device> device;
};

TEST_F(Uapi, GetWritesEveryKeyInOrder) {
  ASSERT_FALSE(device->ipcSet("private_key=" + kPrivate + "\nlisten_port=51820\nfwmark=7\n" +
                              "public_key=" + kPeer1 + "\npreshared_key=" + kPsk +
                              "\nendpoint=[2001:db8::1]:51821\npersistent_keepalive_interval=25\n"
                              "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                              "public_key=" +
                              kPeer2 +
                              "\nallowed_ip=0.0.0.0/0\n"
                              "public_key=" +
                              ownPublic() + "\nendpoint=192.0.2.9:1\n"));
  EXPECT_EQ(device->ipcGet().value(),
            "private_key=" + kPrivate + "\nlisten_port=51820\nfwmark=7\n" +  //
                "public_key=" + kPeer1 + "\npreshared_key=" + kPsk +
                "\nprotocol_version=1\nendpoint=[2001:db8::1]:51821\n"
                "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                "public_key=" +
                kPeer2 + "\npreshared_key=" + kZero +
                "\nprotocol_version=1\n"
                "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                "allowed_ip=0.0.0.0/0\n");
}

TEST_F(Uapi, ErrorsCarryTheirCodeAndEarlierLinesStay) {
  const std::string peer = "public_key=" + kPeer1 + "\n";
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"listen_port=abc\n", -22},
      {"listen_port=65536\n", -22},
      {"listen_port= 1\n", -22},
      {"private_key=zz\n", -22},
      {"private_key=" + kPrivate.substr(2) + "\n", -22},
      {"fwmark=-1\n", -22},
      {"no equals sign\n", -71},
      {"unknown_key=1\n", -22},
      {"replace_peers=yes\n", -22},
      {"replace_peers=TRUE\n", -22},
      {peer + "update_only=1\n", -22},
      {peer + "remove=false\n", -22},
      {peer + "replace_allowed_ips=True\n", -22},
      {peer + "endpoint=vpn.example:51820\n", -22},
      {peer + "endpoint=192.0.2.1\n", -22},
      {peer + "allowed_ip=10.0.0.0/33\n", -22},
      {peer + "allowed_ip=-10.0.0.0/8\n", -22},
      {peer + "protocol_version=2\n", -22},
      {peer + "persistent_keepalive_interval=65536\n", -22},
      {peer + "preshared_key=00\n", -22},
      {peer + "listen_port=1\n", -22},  // device keys come before the first peer
      {"public_key=xyz\n", -22},
  };
  for (const auto& c : cases) {
    Error e = device->ipcSet(c.text);
    EXPECT_EQ(ipcErrorCode(e), c.code) << c.text << " -> " << e.text();
    EXPECT_TRUE(e.text().starts_with(strformat("IPC error %d: ", c.code))) << e.text();
    // The code is the error's, not its text's: it survives a wrap, and a look-alike text has none.
    EXPECT_EQ(ipcErrorCode(Error::wrap("更新对端失败: ", e)), c.code);
    EXPECT_EQ(ipcErrorCode(Error(e.text())), kIpcErrorUnknown);
  }

  // No rollback: what came before the bad line is applied, nothing after it.
  ASSERT_FALSE(device->ipcSet("replace_peers=true\n"));
  Error e = device->ipcSet("listen_port=4000\n" + peer +
                           "allowed_ip=10.0.0.0/8\n"
                           "allowed_ip=bad\nallowed_ip=10.1.0.0/16\n");
  EXPECT_EQ(ipcErrorCode(e), -22);
  auto got = device->ipcGet().value();
  EXPECT_NE(got.find("listen_port=4000\n"), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.0.0.0/8\n"), std::string::npos);
  EXPECT_EQ(got.find("10.1.0.0"), std::string::npos);
}

TEST_F(Uapi, PeerSectionFlags) {
  const std::string peer = "public_key=" + kPeer1 + "\n";
  // update_only does not create; a blank line ends the request.
  ASSERT_FALSE(device->ipcSet(peer + "update_only=true\nallowed_ip=10.0.0.0/8\n"));
  EXPECT_EQ(device->ipcGet().value(), "");
  ASSERT_FALSE(device->ipcSet(peer + "allowed_ip=10.0.0.0/8\n\n" + "public_key=" + kPeer2 + "\n"));
  auto got = device->ipcGet().value();
  EXPECT_NE(got.find(kPeer1), std::string::npos);
  EXPECT_EQ(got.find(kPeer2), std::string::npos);
  // update_only on an existing peer changes it; replace_allowed_ips drops the old entries;
  // a prefix given to another peer moves there.
  ASSERT_FALSE(device->ipcSet(peer +
                              "update_only=true\nreplace_allowed_ips=true\n"
                              "allowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n"
                              "public_key=" +
                              kPeer2 + "\nallowed_ip=10.2.0.0/16\n"));
  got = device->ipcGet().value();
  EXPECT_EQ(got.find("10.0.0.0/8"), std::string::npos);
  EXPECT_EQ(got.find("allowed_ip=10.2.0.0/16"), got.rfind("allowed_ip=10.2.0.0/16"));
  EXPECT_GT(got.find("allowed_ip=10.2.0.0/16"), got.find(kPeer2));
  // remove ignores the rest of its section.
  ASSERT_FALSE(device->ipcSet(peer + "remove=true\nendpoint=192.0.2.1:1\n"));
  got = device->ipcGet().value();
  EXPECT_EQ(got.find(kPeer1), std::string::npos);
  // An all-zero private key removes it.
  ASSERT_FALSE(device->ipcSet("private_key=" + kPrivate + "\n"));
  ASSERT_FALSE(device->ipcSet("private_key=" + kZero + "\n"));
  EXPECT_EQ(device->ipcGet().value().find("private_key"), std::string::npos);
}

TEST_F(Uapi, StreamFramingServesSeveralRequests) {
  const std::string longLine = "fwmark=" + std::string(70000, '1') + "\n";
  struct Case {
    std::string input;
    std::string output;
    bool readFailsAtEnd = false;
    std::string applied = "";  // a line the device's get shows afterwards
  } cases[] = {
      {"get=1\n\n", "errno=0\n\n"},
      {"set=1\nlisten_port=5\n\nget=1\n\n", "errno=0\n\nlisten_port=5\nerrno=0\n\n"},
      {"set=1\nlisten_port=x\n\n", "errno=-22\n\n"},
      {"set=1\nfwmark=1", "errno=0\n\n"},  // the end of the stream ends the request
      {"get=1\nmore\n", "errno=-22\n\n"},
      {"bogus=1\n\nget=1\n\n", ""},  // unknown operation: the connection closes
      // A line too long to read or a failing read: what came before applies, then EIO, and
      // the connection ends.
      {"set=1\nlisten_port=6\n" + longLine + "\nget=1\n\n", "errno=-5\n\n", false,
       "listen_port=6\n"},
      {"set=1\nlisten_port=7\n", "errno=-5\n\n", true, "listen_port=7\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(device->ipcSet("listen_port=0\nfwmark=0\n"));
    size_t pos = 0;
    std::string out;
    serveIpcConnection(
        *device,
        [&](std::span<char> buf) -> Result<size_t> {
          if (pos == c.input.size() && c.readFailsAtEnd) return Error("connection reset");
          size_t n = std::min<size_t>(3, c.input.size() - pos);  // small reads on purpose
          std::copy_n(c.input.data() + pos, n, buf.data());
          pos += n;
          return n;
        },
        [&](std::string_view bytes) {
          out += bytes;
          return Error();
        });
    EXPECT_EQ(out, c.output) << c.input.substr(0, 40);
    if (!c.applied.empty()) {
      EXPECT_NE(device->ipcGet().value().find(c.applied), std::string::npos) << c.applied;
    }
  }
}

TEST_F(Uapi, PeerSectionEndedByAnErrorIsStillFinished) {
  ASSERT_FALSE(device->ipcSet("private_key=" + kPrivate + "\n"));
  ASSERT_FALSE(device->up());
  Error e = device->ipcSet("public_key=" + kPeer1 +
                           "\nendpoint=192.0.2.9:1\npersistent_keepalive_interval=25\nbogus=1\n");
  EXPECT_EQ(ipcErrorCode(e), -22);
  // The keepalive the section turned on goes out, as a handshake: there is no session yet.
  auto sent = net.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[0], 1);
}

}  // namespace
}  // namespace wg
