// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <cstring>

#include "platform/data_protection.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes DPAPI's LocalAlloc'ed output, clearing it before it is freed (it may hold the clear text).
std::string takeBlob(DATA_BLOB& blob) {
  UniqueLocal<BYTE> owned(blob.pbData);
  std::string bytes;
  if (owned) {
    bytes.assign(reinterpret_cast<const char*>(owned.get()), blob.cbData);
    SecureZeroMemory(owned.get(), blob.cbData);
  }
  return bytes;
}

}  // namespace

Result<std::string> protectData(std::string_view clear) {
  if (clear.size() > MAXDWORD) return Error("保护数据失败: 数据过大");
  DATA_BLOB in = blobOf(clear);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return lastOsError("保护数据失败");
  return takeBlob(out);
}

bool looksProtected(std::string_view bytes) {
  // A DPAPI blob: its version (a little-endian DWORD, 1), the provider's 16-byte identifier,
  // the master key's version (1) and identifier, then the rest. The provider is DPAPI's
  // {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}, or under Wine the text "Wine Crypt32 ok".
  static constexpr unsigned char kVersionOne[] = {0x01, 0x00, 0x00, 0x00};
  static constexpr unsigned char kDpapi[] = {0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11,
                                             0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
  static constexpr char kWine[16] = "Wine Crypt32 ok";
  if (bytes.size() <= 40) return false;
  const char* p = bytes.data();
  return std::memcmp(p, kVersionOne, 4) == 0 && std::memcmp(p + 20, kVersionOne, 4) == 0 &&
         (std::memcmp(p + 4, kDpapi, 16) == 0 || std::memcmp(p + 4, kWine, 16) == 0);
}

Result<std::string> unprotectData(std::string_view protectedBytes) {
  if (protectedBytes.size() > MAXDWORD) return Error("解除数据保护失败: 数据过大");
  DATA_BLOB in = blobOf(protectedBytes);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return lastOsError("解除数据保护失败");
  return takeBlob(out);
}
