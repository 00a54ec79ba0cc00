/*
 * Runs the file helpers on real folders inside a TempDir, covering replacement, appending,
 * reading, listing and folder creation, and checks path joining and environment lookup beside
 * them. Paths are handled as UTF-8 strings, which u8 makes from the TempDir path. Many checks
 * compare a complete, sorted folder listing from names, because a temporary file left behind
 * appears there as an extra entry.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/test_support.h"

namespace {

// In C++20 u8string has char8_t elements and does not convert to std::string, hence the copy.
// path::string() would go through the ANSI code page on Windows and could lose characters.
std::string u8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Folder order is unspecified, so the result is sorted to be comparable; a trailing slash marks
// folders. A failed listing is recorded as a test failure and gives an empty list.
std::vector<std::string> names(const std::string& dir) {
  auto entries = listDirectory(dir);
  EXPECT_TRUE(entries.ok()) << entries.error().text();
  std::vector<std::string> out;
  if (entries.ok())
    for (const auto& e : *entries) out.push_back(e.name + (e.isDirectory ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileUnderNonAsciiPath) {
  TempDir tmp;
  std::string dir = joinPath(u8(tmp.path()), "数据");
  ASSERT_FALSE(createDirectories(dir).failed());
  std::string file = joinPath(dir, "设置.json");
  // The explicit length keeps the embedded NUL, and the CR LF pair would expose any text-mode
  // translation.
  std::string binary("a\0b\r\n\xff", 6);
  // The contents shrink from 22 bytes to 6 to 0, so a tail left from the previous write would be
  // seen.
  for (const std::string& content :
       {std::string("a longer first content"), binary, std::string()}) {
    ASSERT_FALSE(writeFileAtomic(file, content).failed());
    auto back = readWholeFile(file);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, content);
    EXPECT_EQ(names(dir), std::vector<std::string>{"设置.json"});  // no temporary left behind
  }
}

TEST(Files, FailedAtomicWriteLeavesOldStateAndNoTemporary) {
  TempDir tmp;
  std::string root = u8(tmp.path());
  std::string folderTarget = joinPath(root, "settings.json");
  ASSERT_FALSE(createDirectories(folderTarget).failed());
  ASSERT_FALSE(writeFileAtomic(joinPath(folderTarget, "inside"), "x").failed());
  std::string plainFile = joinPath(root, "plain");
  ASSERT_FALSE(writeFileAtomic(plainFile, "old").failed());

  const std::string targets[] = {
      folderTarget,                              // the target is a folder
      joinPath(joinPath(root, "missing"), "f"),  // the folder does not exist
      joinPath(plainFile, "f"),                  // the "folder" is a file
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(writeFileAtomic(target, "new").failed());
    EXPECT_EQ(names(root), (std::vector<std::string>{"plain", "settings.json/"}));
    EXPECT_EQ(names(folderTarget), std::vector<std::string>{"inside"});
    EXPECT_EQ(readWholeFile(plainFile).valueOr(""), "old");
  }
}

TEST(Files, ReadFailsForMissingFilesAndFolders) {
  TempDir tmp;
  std::string root = u8(tmp.path());
  EXPECT_FALSE(readWholeFile(joinPath(root, "missing")).ok());
  // POSIX lets a folder be opened for reading and fails only at the read, so checking the open
  // alone would not be enough.
  EXPECT_FALSE(readWholeFile(root).ok());
  EXPECT_TRUE(removeFile(joinPath(root, "missing")).failed());
}

TEST(Files, AppendCreatesThenExtends) {
  TempDir tmp;
  std::string file = joinPath(u8(tmp.path()), "direct.routes");
  ASSERT_FALSE(appendToFile(file, "1.1.1.1\n").failed());
  ASSERT_FALSE(appendToFile(file, "2.2.2.2\n").failed());
  EXPECT_EQ(readWholeFile(file).valueOr(""), "1.1.1.1\n2.2.2.2\n");
  ASSERT_FALSE(removeFile(file).failed());
  // A path that does not exist is an error here, not a kind of its own.
  EXPECT_FALSE(pathKind(file).ok());
}

TEST(Files, FoldersKindsAndListing) {
  TempDir tmp;
  std::string root = u8(tmp.path());
  std::string deep = joinPath(joinPath(joinPath(root, "a"), "b"), "c");
  ASSERT_FALSE(createDirectories(deep).failed());
  ASSERT_FALSE(createDirectories(deep).failed());  // already there
  ASSERT_FALSE(writeFileAtomic(joinPath(joinPath(root, "a"), "f.txt"), "x").failed());
  EXPECT_EQ(names(joinPath(root, "a")), (std::vector<std::string>{"b/", "f.txt"}));
  EXPECT_EQ(pathKind(deep).valueOr(PathKind::Other), PathKind::Directory);
  EXPECT_EQ(pathKind(joinPath(joinPath(root, "a"), "f.txt")).valueOr(PathKind::Other),
            PathKind::File);
  // Only an existing folder counts as already done; a file at the last or at a middle position
  // makes the call fail.
  EXPECT_TRUE(createDirectories(joinPath(joinPath(root, "a"), "f.txt")).failed());
  EXPECT_TRUE(createDirectories(joinPath(joinPath(joinPath(root, "a"), "f.txt"), "sub")).failed());
  EXPECT_FALSE(listDirectory(joinPath(root, "missing")).ok());
}

TEST(Files, JoinPathAddsOneSeparator) {
#ifdef _WIN32
  const char sep = '\\';
#else
  const char sep = '/';
#endif
  EXPECT_EQ(joinPath("dir", "f"), std::string("dir") + sep + "f");
  EXPECT_EQ(joinPath(std::string("dir") + sep, "f"), std::string("dir") + sep + "f");
  // Adding a separator after an empty folder would turn a relative name into one at the root.
  EXPECT_EQ(joinPath("", "f"), "f");
}

TEST(Files, EnvironmentAndTemporaryFolder) {
  {
    ScopedEnv set("NORVANE_FILES_TEST", "value");
    EXPECT_EQ(environmentVariable("NORVANE_FILES_TEST"), "value");
  }
  EXPECT_EQ(environmentVariable("NORVANE_FILES_TEST"), "");
  std::string tmp = tempDirectory();
  ASSERT_FALSE(tmp.empty());
  // Both separators are ruled out on either platform, so callers can rely on a bare folder path.
  EXPECT_NE(tmp.back(), '/');
  EXPECT_NE(tmp.back(), '\\');
  EXPECT_EQ(pathKind(tmp).valueOr(PathKind::Other), PathKind::Directory);
}
