/*
 * Joins a folder and a name, adding a separator only when the folder lacks one; an empty folder
 * yields the name alone.
 */
#include "platform/files.h"

std::string joinPath(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = "\\/";
  constexpr char kSeparator = '\\';
#else
  constexpr std::string_view kSeparators = "/";
  constexpr char kSeparator = '/';
#endif
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (kSeparators.find(out.back()) == std::string_view::npos) out += kSeparator;
  out.append(name);
  return out;
}
