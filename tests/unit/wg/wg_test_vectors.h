/*
 * Parses the recorded exchange once per process and hands its named fields to tests as keys, byte
 * strings and indexes. The readers that start with v look a name up in the shared document, most
 * passing its hex text through fromHex, and hexOf goes the other way for comparisons. A name
 * absent from the document throws.
 */
#pragma once
// The recorded exchange in tests/support/fixtures/wg/wg_vector.json (fixed keys, ephemerals,
// timestamp and indexes), and small byte helpers for the engine's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "wg/crypto.h"

namespace wgtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline wg::Key keyFromHex(std::string_view hex) { return wg::Key(fromHex(hex)); }

inline wg::PublicKey publicFromHex(std::string_view hex) {
  wg::PublicKey out{};
  Bytes b = fromHex(hex);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Scaling by the element size covers elements wider than a byte, shown in memory order: a
// little-endian uint32_t of 1 gives 01000000.
template <class T>
std::string hexOf(const T& bytes) {
  return wg::toHex(wg::ByteView(reinterpret_cast<const std::uint8_t*>(std::data(bytes)),
                                std::size(bytes) * sizeof(*std::data(bytes))));
}

inline const nlohmann::json& vector() {
  // Initialised on the first call; later calls return the same object.
  static const nlohmann::json json = nlohmann::json::parse(readFile(
      std::filesystem::path(NORVANE_SOURCE_DIR) / "tests/support/fixtures/wg/wg_vector.json"));
  return json;
}

inline std::string vhex(const char* name) { return vector().at(name).get<std::string>(); }
inline Bytes vbytes(const char* name) { return fromHex(vhex(name)); }
inline wg::Key vkey(const char* name) { return keyFromHex(vhex(name)); }
inline wg::PublicKey vpublic(const char* name) { return publicFromHex(vhex(name)); }
inline std::uint32_t vindex(const char* name) { return vector().at(name).get<std::uint32_t>(); }

}  // namespace wgtest
