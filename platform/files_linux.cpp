#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/scope_guard.h"
#include "platform/files.h"
#include "platform/handles_linux.h"
#include "platform/system_error.h"

namespace {

// The code arrives by value, so building the text here cannot overwrite the errno being reported.
Error fileError(const char* what, const std::string& path, int code) {
  return osError(code, std::string(what) + " " + path);
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Only a plain file is read or appended to, never a device, pipe or folder.
Error checkPlainFile(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fileError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return errorf("%s: not a plain file", path.c_str());
  return {};
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/etc/a.txt" gives "/etc", so the result can always be
// opened as a folder name.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  // The files read here lie in a folder the user owns while this process runs as root: a
  // symbolic link put there must not make it read another file, and a pipe must not block the
  // open (O_NONBLOCK changes nothing for a plain file).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fileError("open", path, errno);
  TRY(checkPlainFile(fd.get(), path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);  // EISDIR for a folder
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, int mode) {
  std::string dir = parentOf(path);
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // replaces the X's in this string, so tmp then holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return fileError("create temporary file for", path, errno);
  ScopeGuard removeTmp([&] { ::unlink(tmp.c_str()); });
  // mkostemp creates 0600; set the requested bits exactly, whatever the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fileError("chmod", tmp, errno);
  TRY(writeAll(fd.get(), bytes, tmp));
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fileError("fsync", tmp, errno);
  // release() gives up ownership first, so the holder does not close the same descriptor number
  // again.
  if (::close(fd.release()) != 0) return fileError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fileError("rename over", path, errno);
  removeTmp.disarm();
  // Makes the rename itself durable; a folder that cannot be synced changes nothing above.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) ::fsync(dirFd.get());
  return {};
}

Error appendToFile(const std::string& path, std::string_view bytes, int mode) {
  // As for reading: never through a symbolic link, and only into a plain file (a pipe without
  // a reader fails the open instead of blocking it).
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                     static_cast<mode_t>(mode)));
  if (!fd.valid()) return fileError("open", path, errno);
  TRY(checkPlainFile(fd.get(), path));
  TRY(writeAll(fd.get(), bytes, path));
  if (::close(fd.release()) != 0) return fileError("close", path, errno);
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
  return {};
}

Result<PathKind> pathKind(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder is a Directory and a dangling link is an
  // error.
  if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  return PathKind::Other;
}

Error createDirectories(const std::string& path, int mode) {
  if (path.empty()) return Error("create folder: empty path");
  // Each prefix that ends before a '/' (and the whole path) is made in turn.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
    std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST)
      return fileError("create folder", prefix, errno);
    if (end == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is examined before
  // success is claimed.
  auto kind = pathKind(path);
  if (!kind.ok()) return kind.error();
  if (*kind != PathKind::Directory) return errorf("create folder %s: not a folder", path.c_str());
  return {};
}

Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return fileError("list", path, errno);
  std::vector<DirectoryEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fileError("list", path, errno);
      return out;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not fill in the type, and a link's type says nothing of its target, so
    // both cases ask pathKind. A dangling link is still listed, as a non-folder.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      auto kind = pathKind(joinPath(path, name));
      isDir = kind.ok() && *kind == PathKind::Directory;
    }
    out.push_back({std::move(name), isDir});
  }
}

std::string tempDirectory() {
  std::string dir = environmentVariable("TMPDIR");
  if (dir.empty()) return "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string environmentVariable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
