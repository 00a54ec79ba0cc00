#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include "base/utf.h"
#include "platform/instance.h"

namespace {

// The elevated copy may read its arguments with CommandLineToArgvW as well as with the C
// runtime (checked through a real child in the process tests); both must agree.
TEST(JoinArgs, CommandLineToArgvWGivesTheSameList) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cli"},
      {"", "x", ""},
      {"-account", "张 三", "-password=a\"b\\", "C:\\dir\\", "\\\\\""},
  };
  for (const auto& args : cases) {
    std::wstring line = L"norvane.exe " + widen(joinArgs(args));
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> got;
    for (int i = 1; i < count; ++i) got.push_back(narrow(parsed[i]));
    LocalFree(parsed);
    EXPECT_EQ(got, args);
  }
}

}  // namespace
