/*
 * Checks how a system error number becomes an Error with a kind, a code and a text. Each platform
 * has its own table of numbers and expected kinds, and one shared loop runs whichever table was
 * compiled in. The final test sets the thread's last error by hand and checks that the helpers
 * pick it up.
 */
#include "platform/system_error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <errno.h>
#endif

namespace {

// The flags name the kind expected in addition to Os, which applies to every case.
struct OsCase {
  const char* name;
  int64_t code;
  bool addressInUse;
  bool cancelled;
};

#ifdef _WIN32
const OsCase kOsCases[] = {
    {"WSAEADDRINUSE", WSAEADDRINUSE, true, false},
    {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, false, false},
    {"WSAECONNREFUSED", WSAECONNREFUSED, false, false},
    {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED, false, true},
    {"ERROR_CANCELLED", ERROR_CANCELLED, false, true},
};
#else
const OsCase kOsCases[] = {
    {"EADDRINUSE", EADDRINUSE, true, false},
    {"ENOENT", ENOENT, false, false},
    {"ECONNREFUSED", ECONNREFUSED, false, false},
    {"ECANCELED", ECANCELED, false, true},
};
#endif

TEST(OsError, KindFollowsTheSystemsNumber) {
  for (const OsCase& c : kOsCases) {
    SCOPED_TRACE(c.name);
    const Error e = osError(c.code, "bind 0.0.0.0:51820");
    EXPECT_TRUE(e.is(ErrorKind::Os));
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.is(ErrorKind::AddressInUse), c.addressInUse);
    EXPECT_EQ(e.is(ErrorKind::Cancelled), c.cancelled);
    EXPECT_FALSE(e.is(ErrorKind::Closed));
    EXPECT_EQ(e.text(), "bind 0.0.0.0:51820: " + systemErrorText(c.code));
    EXPECT_FALSE(systemErrorText(c.code).empty());
    // Without a context the text is the system's alone; a wrap keeps kind and code.
    EXPECT_EQ(osError(c.code).text(), systemErrorText(c.code));
    // The wrapped error must still answer for its cause, so callers can test the kind after
    // context was added.
    const Error wrapped = Error::wrap("更新对端失败: ", e);
    EXPECT_EQ(wrapped.is(ErrorKind::AddressInUse), c.addressInUse);
    EXPECT_EQ(wrapped.code(ErrorKind::Os), c.code);
  }
}

TEST(OsError, LastErrorIsReadWhereTheCallFailed) {
#ifdef _WIN32
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(lastOsError("open").code(), ERROR_ACCESS_DENIED);
  WSASetLastError(WSAEADDRINUSE);
  const Error e = lastSocketError("bind");
#else
  // No call may come between this line and lastOsError, since a library call could overwrite
  // errno.
  errno = EADDRINUSE;
  const Error e = lastOsError("bind");
#endif
  EXPECT_TRUE(e.is(ErrorKind::AddressInUse));
  EXPECT_TRUE(e.text().starts_with("bind: ")) << e.text();
}

}  // namespace
