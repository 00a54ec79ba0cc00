#include "platform/handles_win.h"

#include <gtest/gtest.h>

// NULL is "none" for events and processes, INVALID_HANDLE_VALUE for files: each creating call's
// failure value is empty for its own holder only.
TEST(WindowsHandles, NullAndInvalidHandleValueKindsStayApart) {
  EXPECT_EQ(UniqueWinHandle().get(), nullptr);
  EXPECT_EQ(UniqueFileHandle().get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(UniqueSocket().get(), INVALID_SOCKET);

  UniqueFileHandle missing(CreateFileW(L"C:\\norvane-no-such-folder\\file", GENERIC_READ, 0,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_FALSE(missing);
  UniqueWinHandle noEvent(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"norvane-no-such-event"));
  EXPECT_FALSE(noEvent);

  UniqueWinHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const HANDLE raw = event.get();
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(raw, &flags));
  event.reset();
  EXPECT_FALSE(GetHandleInformation(raw, &flags));  // closed
}
