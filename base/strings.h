#pragma once
// Small text helpers shared by every subsystem. All texts are UTF-8 std::string.

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

// printf-style argument checking with the C99 conversions (%zu, %lld) on both toolchains;
// MinGW builds use its C99 printf (__USE_MINGW_ANSI_STDIO).
#if defined(__MINGW32__)
#define NORVANE_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define NORVANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// printf-style formatting into a std::string.
std::string strformat(const char* format, ...) NORVANE_PRINTF(1, 2);
std::string vstrformat(const char* format, va_list args);

// Removes leading and trailing Unicode white space (ASCII space and controls \t\n\v\f\r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimSpace(std::string_view text);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string> fields(std::string_view text);
// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string> split(std::string_view text, std::string_view sep);
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// ASCII-only case folding, as used for matching keys.
std::string asciiLower(std::string_view text);
bool equalFoldAscii(std::string_view a, std::string_view b);
