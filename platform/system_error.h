#pragma once
// The operating system's own text for an error code, for messages built at the point where an
// OS call failed.

#include <string>

#ifdef _WIN32
// FormatMessageW's text for a GetLastError code without its trailing line break;
// "错误 %lu" when the system has no text for it.
std::string systemErrorText(unsigned long code);
#else
// strerror's text for an errno value.
std::string systemErrorText(int code);
#endif
