#pragma once
// UTF-8 <-> UTF-16. Invalid input never fails: each bad UTF-8 byte, or unpaired surrogate,
// becomes U+FFFD, as the JSON codec and the Win32 boundary both want.

#include <string>
#include <string_view>

// Replaces every byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

#ifdef _WIN32
// wchar_t is 16-bit on Windows: the form Win32 "W" functions take.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
#endif
