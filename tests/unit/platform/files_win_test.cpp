#include <gtest/gtest.h>
#include <windows.h>

#include "base/utf.h"
#include "platform/files.h"
#include "platform/handles_win.h"
#include "tests/support/test_support.h"

// Another program holding the file open without delete sharing makes the replacing rename fail:
// the old content must stay and the temporary file must go.
TEST(FilesWindows, ReplaceBlockedByAnOpenHandleKeepsOldFile) {
  TempDir tmp;
  std::string root = narrow(tmp.path().wstring());
  std::string file = joinPath(root, "settings.json");
  ASSERT_FALSE(writeFileAtomic(file, "old").failed());

  UniqueFileHandle h(::CreateFileW(widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h);
  Error err = writeFileAtomic(file, "new");
  h.reset();

  EXPECT_TRUE(err.failed());
  EXPECT_EQ(readWholeFile(file).valueOr(""), "old");
  auto entries = listDirectory(root);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 1u);
}
