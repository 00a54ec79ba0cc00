// Protected form: version byte 0x01, a random 96-bit nonce, the ChaCha20-Poly1305 ciphertext and
// its 16-byte tag. The version byte and a fixed context text are authenticated with it, so a
// blob made for another purpose or format version does not open.

#include <errno.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "base/scope_guard.h"
#include "platform/data_protection.h"
#include "platform/gcrypt_handles.h"
#include "platform/gcrypt_init.h"
#include "platform/handles_linux.h"
#include "platform/system_error.h"

namespace {

constexpr unsigned char kVersion = 0x01;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kContext = "norvane data protection";
constexpr const char* kKeyFileName = "data-protection.key";

using Key = std::array<unsigned char, kKeySize>;

// Clears key material; volatile so the stores are not dropped as dead.
void wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// Holds a key for one scope and clears it in the destructor, so early error returns clear it too.
struct WipedKey {
  Key bytes{};
  ~WipedKey() { wipe(bytes.data(), bytes.size()); }
};

Error gcryError(const char* what, gcry_error_t err) {
  return errorf("%s: %s", what, gcry_strerror(err));
}

std::string keyringDir() {
  const char* dir = std::getenv("NORVANE_KEYRING_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path counts; a relative one is ignored and the search goes on with HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/norvane-keyring";
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && *home != '\0' ? home : "";
  // HOME may be unset or empty, as in some service environments; the home folder then comes from
  // the effective user's passwd entry.
  if (base.empty()) {
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr)
      base = pw->pw_dir;
  }
  return base + "/.config/norvane-keyring";
}

// mkdir -p, every created level private to the user.
Error makePrivateDirs(const std::string& dir) {
  // Starts at 1 so that the leading slash does not yield an empty part: "/a/b" makes "/a", then
  // "/a/b". Levels that exist already are accepted and keep their mode.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) < 0 && errno != EEXIST) return osError(errno, part);
  }
  return {};
}

// Reports through missing whether the file does not exist, as opposed to being unreadable or
// damaged; loadKey creates a key only in the first case.
Error readKeyFile(const std::string& path, Key& key, bool& missing) {
  missing = false;
  // With O_NOFOLLOW a symbolic link in place of the key file is an error, and not the ENOENT that
  // counts as missing.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    Error e = lastOsError(path);
    missing = e.code() == ENOENT;
    return e;
  }
  // One byte more than a key, so that a file that is too long shows: it fills all 33 bytes and
  // fails the size check below, just as a short one does.
  unsigned char buffer[kKeySize + 1];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastOsError(path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ScopeGuard wipeBuffer([&] { wipe(buffer, sizeof buffer); });
  if (got != kKeySize) return errorf("%s: 密钥文件已损坏", path.c_str());
  std::copy(buffer, buffer + kKeySize, key.begin());
  return {};
}

// Writes a fresh key to a private temporary file and links it into place. link() fails when the
// name exists, so a key that another process made first is never replaced; its key is used.
Error createKeyFile(const std::string& dir, const std::string& path) {
  WipedKey fresh;
  gcry_randomize(fresh.bytes.data(), fresh.bytes.size(), GCRY_VERY_STRONG_RANDOM);
  std::string temp = dir + "/.key-XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return lastOsError(dir);
  // Runs on failure and on success alike. After link() the key file is a second name for the same
  // data, so removing the temporary name leaves it in place.
  ScopeGuard removeTemp([&] { unlink(temp.c_str()); });
  size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = write(fd.get(), fresh.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastOsError(temp);
    done += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the final name exists; otherwise a crash could leave a
  // key file that is empty or cut short.
  if (fsync(fd.get()) < 0) return lastOsError(temp);
  fd.reset();
  if (link(temp.c_str(), path.c_str()) < 0 && errno != EEXIST) return lastOsError(path);
  return {};
}

Error loadKey(Key& key, bool create) {
  std::string dir = keyringDir();
  std::string path = dir + "/" + kKeyFileName;
  bool missing = false;
  Error err = readKeyFile(path, key, missing);
  // A key file that exists but cannot be used is returned as an error even when create is set: a
  // new key would not open anything protected under the old one.
  if (!err || !missing || !create) return err;
  TRY(makePrivateDirs(dir));
  TRY(createKeyFile(dir, path));
  // Reads the file back instead of using the key just generated, since another process may have
  // linked its own first.
  return readKeyFile(path, key, missing);
}

// Both directions must build exactly these bytes: they are not stored in full, but the tag depends
// on them, so changing the context text would make existing blobs fail to open.
std::string associatedData() {
  std::string aad(1, static_cast<char>(kVersion));
  aad += kContext;
  return aad;
}

// One ChaCha20-Poly1305 pass: encrypts (tag appended to out) or decrypts (tag checked).
Error chachaPoly(const Key& key, const unsigned char* nonce, std::string_view in, bool encrypt,
                 std::string& out, const unsigned char* tag) {
  // The holder closes the cipher on every return below. The tag argument is read only when
  // decrypting, so protectData passes null.
  UniqueGcryCipher cipher;
  gcry_error_t err =
      gcry_cipher_open(cipher.put(), GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
  if (err) return gcryError("gcry_cipher_open", err);
  gcry_cipher_hd_t hd = cipher.get();
  if ((err = gcry_cipher_setkey(hd, key.data(), key.size()))) return gcryError("setkey", err);
  if ((err = gcry_cipher_setiv(hd, nonce, kNonceSize))) return gcryError("setiv", err);
  std::string aad = associatedData();
  // Associated data has to go in after the key and nonce and before the text itself.
  if ((err = gcry_cipher_authenticate(hd, aad.data(), aad.size())))
    return gcryError("authenticate", err);
  // ChaCha20 is a stream cipher: the output is as long as the input, and the tag is handled
  // separately.
  out.resize(in.size());
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  // Announces that the next call carries the last of the data; here the whole text goes through in
  // one call.
  gcry_cipher_final(hd);
  err = encrypt ? gcry_cipher_encrypt(hd, outBytes, out.size(), in.data(), in.size())
                : gcry_cipher_decrypt(hd, outBytes, out.size(), in.data(), in.size());
  if (err) return gcryError(encrypt ? "encrypt" : "decrypt", err);
  if (encrypt) {
    unsigned char computed[kTagSize];
    if ((err = gcry_cipher_gettag(hd, computed, sizeof computed))) return gcryError("gettag", err);
    out.append(reinterpret_cast<const char*>(computed), sizeof computed);
  } else if ((err = gcry_cipher_checktag(hd, tag, kTagSize))) {
    // Unauthenticated plaintext never leaves here.
    wipe(out.data(), out.size());
    // Must follow the wipe: clear() sets the size to 0, and wiping after it would cover nothing.
    out.clear();
    return Error("数据校验失败（密钥不符或数据被改动）");
  }
  return {};
}

}  // namespace

Result<std::string> protectData(std::string_view clear) {
  // Comes before loadKey, which may already draw random bytes from libgcrypt to create the key.
  if (Error err = ensureGcryptReady()) return Error::wrap("保护数据失败: ", err);
  WipedKey key;
  if (Error err = loadKey(key.bytes, true)) return Error::wrap("保护数据失败: ", err);
  unsigned char nonce[kNonceSize];
  // A fresh nonce for each call, because reusing one under the same key would break both the
  // secrecy and the authentication of ChaCha20-Poly1305. Protecting the same text twice therefore
  // gives different blobs.
  gcry_randomize(nonce, sizeof nonce, GCRY_STRONG_RANDOM);
  std::string sealed;
  if (Error err = chachaPoly(key.bytes, nonce, clear, true, sealed, nullptr))
    return Error::wrap("保护数据失败: ", err);
  // Ten clear bytes give a blob of 1 + 12 + 10 + 16 = 39 bytes.
  std::string blob(1, static_cast<char>(kVersion));
  blob.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  blob += sealed;
  return blob;
}

bool looksProtected(std::string_view bytes) {
  // The least length is 1 + 12 + 16 = 29 bytes, which is what protecting an empty string gives.
  // Only the shape is checked here; the tag decides whether the blob opens.
  return bytes.size() >= 1 + kNonceSize + kTagSize &&
         static_cast<unsigned char>(bytes[0]) == kVersion;
}

Result<std::string> unprotectData(std::string_view protectedBytes) {
  // Also guards the arithmetic below: with fewer than 29 bytes the length of the sealed part would
  // wrap around.
  if (!looksProtected(protectedBytes)) return Error("解除数据保护失败: 不是受保护的数据");
  if (Error err = ensureGcryptReady()) return Error::wrap("解除数据保护失败: ", err);
  WipedKey key;
  if (Error err = loadKey(key.bytes, false)) return Error::wrap("解除数据保护失败: ", err);
  const auto* bytes = reinterpret_cast<const unsigned char*>(protectedBytes.data());
  const unsigned char* nonce = bytes + 1;
  // In a 39-byte blob the ciphertext is the 10 bytes from offset 13, and the tag starts at offset
  // 23.
  std::string_view sealed =
      protectedBytes.substr(1 + kNonceSize, protectedBytes.size() - 1 - kNonceSize - kTagSize);
  const unsigned char* tag = bytes + protectedBytes.size() - kTagSize;
  std::string clear;
  if (Error err = chachaPoly(key.bytes, nonce, sealed, false, clear, tag))
    return Error::wrap("解除数据保护失败: ", err);
  return clear;
}
