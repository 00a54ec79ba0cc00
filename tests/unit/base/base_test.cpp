/*
 * Tests the basic building blocks that other code rests on: error chains and early return, owning
 * handles, Base64, Unicode text handling and a clock that tests move by hand. Base64 decoding and
 * white space are compared with recorded reference results, the rest with values written here. The
 * handle tests count closes through a recording traits type, run once for each of two "none"
 * values. The clock tests use a real thread and must wait until it is asleep before they move time
 * or stop it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/unique_handle.h"
#include "base/utf.h"
#include "tests/support/test_support.h"

using nlohmann::json;

// Returned by value because indexing gives a reference into the temporary parsed document, which
// is gone once this function returns.
static json referenceCases(const char* group) { return json::parse(referenceCasesJson())[group]; }

TEST(Error, WrapKeepsCauseAndPrintsItsText) {
  Error inner("dial tcp: refused");
  Error outer = Error::wrap("连接中心失败: ", inner);
  EXPECT_EQ(outer.text(), "连接中心失败: dial tcp: refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "dial tcp: refused");
  EXPECT_EQ(outer.root().text(), "dial tcp: refused");
  EXPECT_TRUE(outer.contains("refused"));
  EXPECT_FALSE(Error().failed());
}

TEST(Error, KindsAndCodesAreFoundThroughTheChain) {
  const Error closed = Error::of(ErrorKind::Closed, "tun device closed");
  // This one error carries two kinds, but its number 98 belongs to Os; the address-in-use mark
  // adds no code of its own.
  const Error os = Error::of(ErrorKind::Os, 98, "bind: in use").mark(ErrorKind::AddressInUse);
  const Error ipc = Error::wrap("IPC error -98: ", os).mark(ErrorKind::Ipc, -98);
  struct Case {
    const char* name;
    Error error;
    // Kinds are looked for along the whole chain, so a wrapped error still answers to those of its
    // cause.
    std::vector<ErrorKind> kinds;  // every kind the error must have; the others it must not
    std::optional<int64_t> code;
    // Asks for the code of the Os kind in particular. For the IPC error the plain code is the
    // nearest, -98, while the Os code further down is still 98.
    std::optional<int64_t> osCode;
  } cases[] = {
      {"plain text", Error("no kind"), {}, {}, {}},
      {"success", Error(), {}, {}, {}},
      {"closed", closed, {ErrorKind::Closed}, {}, {}},
      {"wrapped closed", Error::wrap("read: ", closed), {ErrorKind::Closed}, {}, {}},
      {"wrapped twice",
       Error::wrap("a: ", Error::wrap("b: ", closed, " (c)")),
       {ErrorKind::Closed},
       {},
       {}},
      {"os with two kinds", os, {ErrorKind::Os, ErrorKind::AddressInUse}, 98, 98},
      {"code through a plain wrap",
       Error::wrap("open: ", os),
       {ErrorKind::Os, ErrorKind::AddressInUse},
       98,
       98},
      {"nearest code wins", ipc, {ErrorKind::Ipc, ErrorKind::Os, ErrorKind::AddressInUse}, -98, 98},
      {"code replaced by mark",
       os.mark(ErrorKind::Os, 5),
       {ErrorKind::Os, ErrorKind::AddressInUse},
       5,
       5},
      {"kind without code",
       Error::of(ErrorKind::Cancelled, "stopped"),
       {ErrorKind::Cancelled},
       {},
       {}},
  };
  const ErrorKind all[] = {ErrorKind::Closed, ErrorKind::AddressInUse, ErrorKind::Cancelled,
                           ErrorKind::Ipc, ErrorKind::Os};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ErrorKind k : all) {
      // Kinds that a case does not list must be denied, so a lookup that always says yes fails as
      // well.
      bool want = std::find(c.kinds.begin(), c.kinds.end(), k) != c.kinds.end();
      EXPECT_EQ(c.error.is(k), want) << static_cast<int>(k);
    }
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.code(ErrorKind::Os), c.osCode);
  }
  // Kinds never change a text, and marking success gives success.
  EXPECT_EQ(ipc.text(), "IPC error -98: bind: in use");
  EXPECT_EQ(Error::wrap("a: ", closed).text(), "a: tun device closed");
  EXPECT_FALSE(Error().mark(ErrorKind::Closed).failed());
}

static Result<int> half(int v) {
  if (v % 2) return errorf("odd: %d", v);
  return v / 2;
}
// TRY yields the value or returns the error from the enclosing function. quarter(8) goes 8, 4, 2;
// quarter(6) gets 3 from the first step and fails in the second with "odd: 3".
static Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}
// Here the value is dropped and only a failure is passed on, which shows that TRY also works in a
// function returning a plain Error.
static Error checkEven(int v) {
  TRY(half(v));
  return {};
}

TEST(Error, TryPropagatesFailuresAndYieldsValues) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().text(), "odd: 3");
  EXPECT_FALSE(checkEven(4).failed());
  EXPECT_EQ(checkEven(5).text(), "odd: 5");
}

// A handle kind whose "none" value is Invalid; records every close.
template <int Invalid>
struct RecordingTraits {
  using Handle = int;
  // Each Invalid value instantiates its own list, so the two policies do not mix their records.
  static inline std::vector<int> closed;
  static Handle invalid() noexcept { return Invalid; }
  static void close(Handle h) noexcept { closed.push_back(h); }
};

// Move, reset, release and put under one invalid policy; `other` is the other policy's
// invalid value, which is a real handle under this one.
template <int Invalid>
void checkHolder(int other) {
  using Traits = RecordingTraits<Invalid>;
  using Holder = UniqueHandle<Traits>;
  // The list is static and outlives a call, so it is emptied before counting.
  Traits::closed.clear();
  {
    Holder none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), Invalid);

    Holder a(5);
    Holder b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 5);
    Holder c(7);
    c = std::move(b);  // 7 closed, 5 taken over
    EXPECT_EQ(c.get(), 5);
    EXPECT_EQ(Traits::closed, std::vector<int>{7});

    c.reset(9);  // 5 closed
    // Release hands the handle out without closing it, which is why 9 is absent from the final
    // list.
    EXPECT_EQ(c.release(), 9);
    EXPECT_FALSE(c);

    *c.put() = other;  // the other policy's "none" is a handle here
    EXPECT_TRUE(c);
  }  // other closed; the empty holders close nothing
  // The order is part of the check: 7 was closed by the move assignment, 5 by reset and the last
  // one at the end of the scope.
  EXPECT_EQ(Traits::closed, (std::vector<int>{7, 5, other}));
}

TEST(UniqueHandle, ClosesEachHandleOnceUnderEitherInvalidValue) {
  checkHolder<-1>(0);
  checkHolder<0>(-1);
}

TEST(Base64, MatchesReferenceDecoding) {
  for (const auto& c : referenceCases("base64_std_decode_after_trim")) {
    std::string input = c["input"];
    auto r = base64Decode(trimSpace(input));
    SCOPED_TRACE(input);
    if (c.contains("error")) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c["error"].get<std::string>());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      // The reference records only the decoded length, so the content is left to the round-trip
      // test.
      EXPECT_EQ(r->size(), c["decoded_len"].get<size_t>());
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 39 pass through each remainder modulo 3, and so through each form of padding.
  for (int n = 0; n < 40; ++n) {
    auto back = base64Decode(base64Encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    // Wraps around the byte range to mix high and low values: 200, 237, then 274-256=18.
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
  // The 16 bits split into 63, 63 and, after adding two zero bits, 56, giving "//4" and one pad.
  // This pins the alphabet that uses a slash.
  EXPECT_EQ(base64Encode("\xff\xfe"), "//4=");
}

TEST(Strings, TrimSpaceAndFieldsUseUnicodeWhiteSpace) {
  for (const auto& c : referenceCases("trimspace"))
    EXPECT_EQ(trimSpace(c["input"].get<std::string>()), c["strings.TrimSpace"].get<std::string>());
  for (const auto& c : referenceCases("fields"))
    EXPECT_EQ(fields(c["input"].get<std::string>()),
              c["strings.Fields"].get<std::vector<std::string>>());
  // A no-break space in front and a line separator behind, both outside ASCII.
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe2\x80\xa8"), "x");
  EXPECT_EQ(trimSpace("\xe3\x80"), "\xe3\x80");  // a cut sequence is not space
}

TEST(Utf, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(sanitizeUtf8("x\xffy"), "x\xef\xbf\xbdy");
  // Each undecodable byte is replaced singly, so a character cut after two bytes gives two
  // replacements, not one.
  EXPECT_EQ(sanitizeUtf8("\xe5\x8c"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(sanitizeUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16("北京 😀")), "北京 😀");
  // The character lies beyond U+FFFF and needs a surrogate pair in UTF-16.
  EXPECT_EQ(utf8ToUtf16("😀").size(), 2u);
}

TEST(FakeClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper(
      [&](std::stop_token st) { woke = clock.sleepFor(std::chrono::seconds(20), st); });
  // The sleeper must be waiting before time moves. If it started after an advance, its 20 seconds
  // would count from the later time and the deadline would not be reached.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(std::chrono::seconds(19));
  // A real pause that gives a thread woken too early the chance to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  // 19+1 reaches the deadline of 20 exactly, which must be enough to wake it.
  clock.advance(std::chrono::seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, StopEndsAWaitAtOnce) {
  FakeClock clock;
  // -1 means the sleeper has not finished, 0 that it was stopped and 1 that its time came.
  std::atomic<int> result{-1};
  std::jthread sleeper(
      [&](std::stop_token st) { result = clock.sleepFor(std::chrono::hours(1), st) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitWaiters(1));
  // The clock is never advanced here, so only the stop request can end the wait.
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
}
