/*
 * Encodes a tool's wide-character output as the bytes a console program would print. One function
 * always uses code page 936; the other uses the system's OEM code page, and unless that is 936 it
 * first swaps the known Chinese messages for English ones.
 */
#include <windows.h>

#include <cwchar>
#include <string>
#include <utility>

#include "tests/support/lab_tools/host_tools.h"

std::string toolOutputBytes(const ToolRun& run) {
  const std::wstring& text = run.output;
  if (text.empty()) return {};
  // The first call only measures: "确定。" needs 6 bytes. A failure gives 0 and so an empty result.
  int n = WideCharToMultiByte(936, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(936, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string toolOutputInSystemLanguage(const ToolRun& run) {
  const UINT codePage = GetOEMCP();
  if (codePage == 936) return toolOutputBytes(run);
  std::wstring text = run.output;
  const std::pair<const wchar_t*, const wchar_t*> english[] = {
      {L"确定。", L"Ok."},
      {L"找不到元素。", L"Element not found."},
      {L"对象已存在。", L"The object already exists."},
      {L"参数错误。", L"The parameter is incorrect."},
      {L"文件名、目录名或卷标语法不正确。",
       L"The filename, directory name, or volume label syntax is incorrect."},
  };
  // Each search resumes at the replacement, which ends because no English text contains a Chinese
  // message.
  for (const auto& [zh, en] : english)
    for (size_t at = text.find(zh); at != std::wstring::npos; at = text.find(zh, at))
      text.replace(at, wcslen(zh), en);
  if (text.empty()) return {};
  int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}
