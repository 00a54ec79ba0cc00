// The Linux stand-in for driver provisioning: the TUN device file must be there and open.

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tunnel/wintun_provision.h"

TEST(EnsureTunDevice, ChecksTheDeviceFile) {
  TempDir dir;
  struct Case {
    std::filesystem::path device;
    const char* errorPrefix;  // nullptr: success
  };
  const Case cases[] = {
      {"/dev/null", nullptr},
      {dir.path() / "missing", "找不到 "},
      {dir.path(), "无法打开 "},  // a folder cannot be opened for reading and writing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.string());
    Error e = ensureTunDevice(c.device);
    if (c.errorPrefix == nullptr) {
      EXPECT_FALSE(e.failed()) << e.text();
      continue;
    }
    ASSERT_TRUE(e.failed());
    EXPECT_EQ(e.text().rfind(c.errorPrefix + c.device.string() + ": ", 0), 0u) << e.text();
    EXPECT_GT(e.text().size(), std::string(c.errorPrefix).size() + c.device.string().size() + 2);
  }
}
