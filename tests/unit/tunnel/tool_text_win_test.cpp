// netsh and route on a Chinese Windows write their messages in GBK (code page 936); the error
// texts and logs built from them are UTF-8. The ctest entry tunnel_tool_text_zh runs these tests
// again in a Chinese locale, where Wine's OEM code page is 936 as on a Chinese Windows.

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/process.h"
#include "tests/unit/tunnel/recording_runner.h"
#include "tunnel/netcfg.h"
#include "tunnel/route_journal.h"

namespace {

struct Message {
  const char* gbk;
  const char* text;
};

// Messages as the Chinese tools print them, as GBK bytes.
const Message kMessages[] = {
    {"\xd5\xd2\xb2\xbb\xb5\xbd\xd4\xaa\xcb\xd8\xa1\xa3", "找不到元素。"},  // netsh
    {"\xb6\xd4\xcf\xf3\xd2\xd1\xb4\xe6\xd4\xda\xa1\xa3", "对象已存在。"},  // netsh
    {"\xc7\xeb\xc7\xf3\xb5\xc4\xb2\xd9\xd7\xf7\xd0\xe8\xd2\xaa\xcc\xe1\xc9\xfd(\xd7\xf7\xce\xaa"
     "\xb9\xdc\xc0\xed\xd4\xb1\xd4\xcb\xd0\xd0)\xa1\xa3",
     "请求的操作需要提升(作为管理员运行)。"},  // netsh, not elevated
    {"\xc2\xb7\xd3\xc9\xcc\xed\xbc\xd3\xca\xa7\xb0\xdc: \xb6\xd4\xcf\xf3\xd2\xd1\xb4\xe6\xd4\xda"
     "\xa1\xa3",
     "路由添加失败: 对象已存在。"},  // route add
    {"\xc2\xb7\xd3\xc9\xc9\xbe\xb3\xfd\xca\xa7\xb0\xdc: \xd5\xd2\xb2\xbb\xb5\xbd\xd4\xaa\xcb\xd8"
     "\xa1\xa3",
     "路由删除失败: 找不到元素。"},  // route delete
    {"\xc2\xb7\xd3\xc9\xcc\xed\xbc\xd3\xca\xa7\xb0\xdc: \xb2\xce\xca\xfd\xb4\xed\xce\xf3\xa1\xa3",
     "路由添加失败: 参数错误。"},  // route add, bad gateway
};

TEST(ToolOutput, GbkMessagesBecomeReadableChinese) {
  for (const Message& m : kMessages) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(codePageToUtf8(m.gbk, 936), m.text);
  }
}

TEST(ToolOutput, Utf8AndAsciiOutputStaysAsItIs) {
  for (const char* text : {"", "Element not found.", "找不到元素。", "IPv4 Route Table\r\n"})
    EXPECT_EQ(toolOutputText(text), text);
}

TEST(ToolOutput, ErrorTextsCarryTheToolsMessageAsUtf8) {
  for (const Message& m : kMessages) {
    SCOPED_TRACE(m.text);
    RecordingRunner runner;
    MemoryRouteJournal journal;
    runner.setOutput("route add 192.0.2.9 mask 255.255.255.255 192.168.1.1 metric 1",
                     std::string("\r\n") + m.gbk + "\r\n");
    runner.failAt(1);
    Error err =
        newNetshHostNetwork(runner, journal)->addHostRoute("192.0.2.9", {"192.168.1.1", ""});
    const std::string expected = codePageToUtf8(m.gbk, GetOEMCP());
    EXPECT_EQ(
        err.text(),
        "route add 192.0.2.9 mask 255.255.255.255 192.168.1.1 metric 1 失败: exit status 1 (" +
            expected + ")");
    if (GetOEMCP() == 936) {
      EXPECT_EQ(expected, m.text);
    }
  }
}

}  // namespace
