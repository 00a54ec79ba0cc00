/*
 * Encodes a tool's wide text as bytes of code page 936, the Simplified Chinese one.
 */
#include <windows.h>

#include "tests/support/lab_tools/host_tools.h"

std::string toolOutputBytes(const ToolRun& run) {
  const std::wstring& text = run.output;
  if (text.empty()) return {};
  // This first call only measures; a result of 0 yields an empty string.
  int n = WideCharToMultiByte(936, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(936, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}
