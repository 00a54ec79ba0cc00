// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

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

Result<std::string> unprotectData(std::string_view protectedBytes) {
  if (protectedBytes.size() > MAXDWORD) return Error("解除数据保护失败: 数据过大");
  DATA_BLOB in = blobOf(protectedBytes);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return lastOsError("解除数据保护失败");
  return takeBlob(out);
}
