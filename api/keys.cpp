#include "api/keys.h"

#include <gcrypt.h>

#include <array>

#include "api/json.h"
#include "base/base64.h"
#include "base/strings.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/gcrypt_init.h"
#include "wg/crypto.h"

namespace {

// The key file as stored: the private key protected (Base64 of the protected bytes), the
// public key in the clear.
struct keyFile {
  std::string PrivateKey;
  std::string PublicKey;
  static auto jsonFields() {
    return std::tuple{jsonField("private_key", &keyFile::PrivateKey),
                      jsonField("public_key", &keyFile::PublicKey)};
  }
};

bool isKey(const std::string& base64) {
  auto bytes = base64Decode(trimSpace(base64));
  return bytes.ok() && bytes->size() == 32;
}

// The clear private key of a stored value, and whether it was stored in the clear.
std::pair<std::string, bool> unprotectStored(const std::string& stored) {
  auto bytes = base64Decode(stored);
  if (bytes) {
    auto clear = unprotectData(*bytes);
    if (clear) return {std::move(*clear), false};
  }
  return {stored, true};  // earlier versions kept the key in the clear
}

// Writes the pair with the private key protected. Never writes a clear key: when protection
// fails nothing is written.
Error store(const std::string& path, const KeyPair& pair) {
  std::string protectedKey = TRY(protectData(pair.privateKey));
  keyFile file{base64Encode(protectedKey), pair.publicKey};
  std::string text = TRY(encodeJson(file, true));
  return writeFileAtomic(path, text, 0600);
}

}  // namespace

Result<KeyPair> generateKeyPair() {
  wg::Key privateKey = TRY(wg::generatePrivateKey());  // OS random source, clamped
  wg::PublicKey publicKey = TRY(wg::derivePublicKey(privateKey));
  std::string priv(reinterpret_cast<const char*>(privateKey.data()), privateKey.size());
  KeyPair pair{base64Encode(priv),
               base64Encode(std::string_view(reinterpret_cast<const char*>(publicKey.data()),
                                             publicKey.size()))};
  wg::secureWipe(priv.data(), priv.size());
  return pair;
}

std::string keyPath(const std::string& dataDir, const std::string& account) {
  std::array<unsigned char, 32> digest{};
  if (!ensureGcryptReady().failed())
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), account.data(), account.size());
  std::string hex;
  for (int i = 0; i < 6; ++i) hex += strformat("%02x", digest[i]);
  return joinPath(dataDir, "key-" + hex + ".json");
}

Result<KeyPair> loadOrCreateKey(const std::string& dataDir, const std::string& account) {
  const std::string path = keyPath(dataDir, account);
  if (auto content = readWholeFile(path)) {
    keyFile file;
    if (!decodeJson(*content, file).failed() && !file.PrivateKey.empty() &&
        !file.PublicKey.empty()) {
      auto [clear, wasClear] = unprotectStored(file.PrivateKey);
      if (isKey(clear)) {
        KeyPair pair{std::move(clear), file.PublicKey};
        if (wasClear) (void)store(path, pair);  // now protected; a failure changes nothing
        return pair;
      }
    }
  }
  KeyPair pair = TRY(generateKeyPair());
  (void)store(path, pair);  // without a file, the next connect makes another pair
  return pair;
}
