#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call both installs the new one and saves the old.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(FilesLinux, ModesAreExactWhateverTheUmask) {
  TempDir tmp;
  std::string root = tmp.path().string();
  // With no bits masked, a helper that asked for 0666 and relied on a usual 022 mask would show up
  // here.
  ScopedUmask mask(0);
  std::string secret = joinPath(root, "settings.json");
  ASSERT_FALSE(writeFileAtomic(secret, "a").failed());
  EXPECT_EQ(modeOf(secret), 0600);
  ASSERT_FALSE(writeFileAtomic(joinPath(root, "shared"), "a", 0644).failed());
  EXPECT_EQ(modeOf(joinPath(root, "shared")), 0644);
  ASSERT_FALSE(appendToFile(joinPath(root, "direct.routes"), "a\n").failed());
  EXPECT_EQ(modeOf(joinPath(root, "direct.routes")), 0600);
  ASSERT_FALSE(createDirectories(joinPath(joinPath(root, "x"), "y")).failed());
  EXPECT_EQ(modeOf(joinPath(root, "x")), 0755);
  EXPECT_EQ(modeOf(joinPath(joinPath(root, "x"), "y")), 0755);
}

// A write that fails half-way (the file size limit) must leave the old file as it was.
TEST(FilesLinux, WriteFailingMidwayKeepsOldFile) {
  TempDir tmp;
  std::string root = tmp.path().string();
  std::string file = joinPath(root, "settings.json");
  ASSERT_FALSE(writeFileAtomic(file, "old content").failed());

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, since an unprivileged process cannot raise a lowered hard limit
  // again. The first 4096 of the 100000 bytes still fit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeFileAtomic(file, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(err.failed());
  EXPECT_EQ(readWholeFile(file).valueOr(""), "old content");
  auto entries = listDirectory(root);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 1u);  // the temporary file is gone
}

// The data folder is the user's, the process root: a symbolic link or a pipe planted there in
// place of a file of ours is never followed or read, and what it points at stays as it was.
TEST(FilesLinux, PlantedLinksAndPipesAreNeverFollowed) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  const std::string victim = joinPath(root, "victim");
  ASSERT_FALSE(writeFileAtomic(victim, "precious\n", 0644).failed());
  const std::string link = joinPath(root, "direct.routes");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  EXPECT_FALSE(readWholeFile(link).ok());
  EXPECT_TRUE(appendToFile(link, "198.51.100.21\n").failed());
  EXPECT_EQ(readWholeFile(victim).valueOr(""), "precious\n");
  // Replacing goes through a new temporary file and renames over the link itself.
  ASSERT_FALSE(writeFileAtomic(link, "ours\n").failed());
  EXPECT_EQ(readWholeFile(link).valueOr(""), "ours\n");
  EXPECT_EQ(modeOf(link), 0600);
  EXPECT_EQ(readWholeFile(victim).valueOr(""), "precious\n");

  // A pipe would block the open and the read for ever.
  const std::string fifo = joinPath(root, "settings.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readWholeFile(fifo).ok());
  EXPECT_TRUE(appendToFile(fifo, "x").failed());
}
