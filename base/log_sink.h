#pragma once
// The printf-style callback through which a component (the session client) hands its messages
// to its owner: the format text and the argument list, unchanged. A sink that reads the
// arguments more than once must va_copy them first.

#include <cstdarg>
#include <functional>

// MinGW's va_list carries an ABI attribute that a template argument drops; harmless here, as
// the callee receives the list the caller passed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using LogSink = std::function<void(const char* format, va_list args)>;
#pragma GCC diagnostic pop
