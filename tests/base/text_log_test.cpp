// Numbers, hex and text helpers, time texts, and the logger through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"

namespace {

// Points standard output at a pipe for the life of the object.
class StdoutPipe {
 public:
  // Keeps the old standard output in saved_ for the destructor, then puts the pipe's write end in
  // its place.
  StdoutPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    // Text that stdio already holds must go to the old output; flushed after the swap, it would
    // turn up in the pipe and spoil the first comparison.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
    // Reading an empty pipe that still has a writer would wait forever. Non-blocking, it returns
    // -1, which read_now turns into an empty string.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~StdoutPipe() {
    // Must come while descriptor 1 is still the pipe, or leftover test text would land in the
    // restored output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // What one read gets right now (no waiting).
  std::string read_now() {
    char buf[65536];
    // No flush comes first, so text still held in stdio's buffer does not show up. The log tests
    // rely on this to prove that a call has delivered its output by the time it returns.
    ssize_t n = read(fds_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2];
  int saved_;
};

TEST(Numbers, DecimalTexts) {
  EXPECT_EQ(to_string_i32(-1), "-1");
  EXPECT_EQ(to_string_i32(0), "0");
  // INT32_MIN has no positive counterpart in 32 bits, so negating it as an int32_t before taking
  // digits would overflow.
  EXPECT_EQ(to_string_i32(INT32_MIN), "-2147483648");
  EXPECT_EQ(to_string_i32(INT32_MAX), "2147483647");
  EXPECT_EQ(to_string_u32(4294967295u), "4294967295");
  EXPECT_EQ(to_string_u32(0), "0");
  EXPECT_EQ(to_string_u16(65535), "65535");
  EXPECT_EQ(to_string_u64(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(to_string_u64(1000), "1000");
}

TEST(Hex, FromBytes) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_from_bytes(bytes, 4), "000fa5ff");
  EXPECT_EQ(hex_from_bytes(bytes, 0), "");
}

// With an odd count the first digit gets a byte of its own, so "abc" is 0a bc and not ab 0c. A bad
// digit does not make the call fail: the pair still yields a byte, 0a for "az" and 00 for "za".
TEST(Hex, ToBytesTable) {
  struct Row {
    const char* text;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"abc", {0x0a, 0xbc}},
      {"zz", {0x00}},
      {"", {}},
      {"f", {0x0f}},
      {"00ff7F80", {0x00, 0xff, 0x7f, 0x80}},
      {"az", {0x0a}},   // stops at the first non-digit of the pair
      {"za", {0x00}},
      {" f", {0x00}},   // no blanks, signs or "0x" as strtoul would take
      {"-1", {0x00}},
  };
  for (const Row& row : rows) {
    size_t n = std::strlen(row.text);
    uint8_t out[8];
    // The fill lets the last check in the loop see a write one byte past the result.
    std::memset(out, 0xee, sizeof out);
    ASSERT_EQ(hex_to_bytes(row.text, n, out, sizeof out), static_cast<int>(row.bytes.size())) << row.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + row.bytes.size()), row.bytes) << row.text;
    EXPECT_EQ(out[row.bytes.size()], 0xee) << row.text;
  }
}

TEST(Hex, ToBytesNeverWritesPastTheOutput) {
  // One byte longer than the size passed below, so an overrun shows in the ninth byte.
  uint8_t out[9];
  std::memset(out, 0xee, sizeof out);
  const char* text = "0123456789abcdef01";  // 18 characters: 9 bytes
  EXPECT_EQ(hex_to_bytes(text, 18, out, 8), -1);
  // The refusal must come before the first write: 18 digits need 9 bytes, 8 are offered, and the
  // fill has to be intact throughout.
  for (uint8_t b : out) EXPECT_EQ(b, 0xee);
  EXPECT_EQ(hex_to_bytes(text, 17, out, 8), -1);  // odd: 9 bytes too
  EXPECT_EQ(hex_to_bytes(text, 16, out, 8), 8);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[7], 0xef);
  EXPECT_EQ(out[8], 0xee);
}

// The search goes on behind the inserted text, so replacing "X" by "XX" comes to an end. Matches
// are taken from the left without overlap, which makes "aaa" into "ba". The result is 1 for a
// change, however many matches there were, and an empty search text changes nothing.
TEST(Text, ReplaceAllTable) {
  struct Row {
    const char* text;
    const char* from;
    const char* to;
    const char* result;
    int changed;
  } rows[] = {
      {"aXbX", "X", "XX", "aXXbXX", 1},
      {"abc", "x", "y", "abc", 0},
      {"abc", "", "y", "abc", 0},
      {"aaa", "aa", "b", "ba", 1},
      {"xyxy", "xy", "", "", 1},
      {"%s and %s", "%s", "%s%s", "%s%s and %s%s", 1},
  };
  for (const Row& row : rows) {
    std::string text = row.text;
    EXPECT_EQ(text_replace_all(text, row.from, row.to), row.changed) << row.text;
    EXPECT_EQ(text, row.result) << row.text;
  }
}

// A separator closes a field, and what follows the last separator counts only if it has text:
// "a,,b," gives three fields and "," gives one empty field.
TEST(Text, TokenizeTable) {
  struct Row {
    const char* text;
    std::vector<std::string> fields;
  } rows[] = {
      {"a,,b,", {"a", "", "b"}},
      {"", {}},
      {",a", {"", "a"}},
      {",", {""}},
      {"abc", {"abc"}},
      {"a,b,,", {"a", "b", ""}},
  };
  for (const Row& row : rows) {
    // The element already present shows that new fields are appended and the vector is not
    // cleared.
    std::vector<std::string> fields = {"kept"};
    text_tokenize(row.text, ',', fields);
    std::vector<std::string> expect = {"kept"};
    expect.insert(expect.end(), row.fields.begin(), row.fields.end());
    EXPECT_EQ(fields, expect) << row.text;
  }
}

TEST(Text, Base58StringKeepsZeroBytes) {
  // The length is given because the text starts with a zero byte, where a plain literal would end.
  // '1' stands for that leading zero and 'z' for 57, which is 0x39.
  EXPECT_EQ(b58_decode_string("1z"), std::string("\x00\x39", 2));
  EXPECT_EQ(b58_decode_string("2cFupjhnEsSn59qHXstmK2ffpLv2"), "simply a long string");
  EXPECT_EQ(b58_decode_string("0"), "");
  EXPECT_EQ(b58_decode_string(""), "");
}

// Puts TZ back after each test, because the environment and the C library's zone belong to the
// whole process and would leak into later tests.
class TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    // Copied, since the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    if (had_) saved_ = tz;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone at once; functions such as localtime_r are not
    // required to look at TZ themselves.
    tzset();
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(TimeZone, BuildDateIsLocalMidnight) {
  // Reference values: GNU date -d '2020-06-02 00:00' +%s under each zone.
  struct Row {
    const char* tz;
    uint32_t midnight;
  } rows[] = {{"UTC", 1591056000u}, {"Europe/Berlin", 1591048800u}, {"America/New_York", 1591070400u}};
  // In June, Berlin's midnight is 2 hours before UTC's (1591056000 - 7200) and New York's is 4
  // hours after it (1591056000 + 14400).
  for (const Row& row : rows) {
    use(row.tz);
    EXPECT_EQ(time_from_build_date("Jun  2 2020"), row.midnight) << row.tz;
    EXPECT_EQ(time_from_build_date("Jun 2 2020"), row.midnight) << row.tz;
  }
  use("UTC");
  EXPECT_EQ(time_from_build_date("Jan  1 1970"), 0u);
  EXPECT_EQ(time_from_build_date("Dec 31 2020"), 1609372800u);
  // Unreadable text gives 0, the same value as 1 January 1970 in UTC above.
  EXPECT_EQ(time_from_build_date("Foo  2 2020"), 0u);
  EXPECT_EQ(time_from_build_date(""), 0u);
}

TEST_F(TimeZone, DateTexts) {
  use("UTC");
  EXPECT_EQ(time_yymmdd(1591056000), "200602");
  use("America/New_York");
  // Midnight UTC on 2 June is still 20:00 on 1 June in New York.
  EXPECT_EQ(time_yymmdd(1591056000), "200601");
  std::string iso = time_local_iso();
  ASSERT_EQ(iso.size(), 19u) << iso;
  EXPECT_EQ(iso[4], '-');
  EXPECT_EQ(iso[10], 'T');
  EXPECT_EQ(iso[16], ':');
}

TEST(Log, EachCallReachesAPipeAtOnceAndWhole) {
  StdoutPipe out;
  EXPECT_EQ(log_printf("V1", "[Initing]: %s -- %d\n", "vesko", 655), 24);
  EXPECT_EQ(out.read_now(), "[Initing]: vesko -- 655\n");
  // Longer than the formatting buffer on the stack: still one whole text.
  std::string big(5000, 'x');
  EXPECT_EQ(log_printf("V1", "%s|", big.c_str()), 5001);
  EXPECT_EQ(out.read_now(), big + "|");
  EXPECT_EQ(log_printf("V1", "no newline"), 10);
  EXPECT_EQ(out.read_now(), "no newline");
}

TEST(Log, QuietPrintsNothing) {
  StdoutPipe out;
  // The flag is global, so it has to be 0 again before the test ends; the check in between is an
  // EXPECT, which does not leave the test early.
  log_quiet = 1;
  EXPECT_EQ(log_printf("V1", "[Stats]: %d\n", 1), 0);
  log_quiet = 0;
  EXPECT_EQ(out.read_now(), "");
  EXPECT_EQ(log_printf("V1", "x"), 1);
  EXPECT_EQ(out.read_now(), "x");
}

TEST(Log, LoopsOnPartialWrites) {
  // A pipe smaller than the text forces write(2) to take it in pieces.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string text(200000, 0);
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The reader has to run alongside the write: a full pipe blocks the writer, and without a reader
  // the test would hang.
  std::thread reader([&] {
    char buf[1500];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(log_write_all(fds[1], text.data(), text.size()), 0);
  // Closing the write end makes read return 0 and ends the reader's loop, so it must come before
  // join. The join in turn must come before got is compared, as no lock guards it.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, text);
}

TEST(HexDump, Layout) {
  StdoutPipe out;
  uint8_t bytes[33];
  for (int i = 0; i < 33; i++) bytes[i] = static_cast<uint8_t>(i);
  // A blank follows each group of four and a newline each sixteen bytes, but only when more bytes
  // come. So 17 bytes show a blank and a newline after the first row, while 16 bytes end without
  // either.
  hex_dump(bytes, 17);
  EXPECT_EQ(out.read_now(), "00010203 04050607 08090a0b 0c0d0e0f \n10");
  hex_dump(bytes, 16);
  EXPECT_EQ(out.read_now(), "00010203 04050607 08090a0b 0c0d0e0f");
  hex_dump(bytes, 4);
  EXPECT_EQ(out.read_now(), "00010203");
  hex_dump(bytes, 5);
  EXPECT_EQ(out.read_now(), "00010203 04");
  hex_dump(bytes, 0);
  hex_dump(bytes, -3);
  EXPECT_EQ(out.read_now(), "");
}

}  // namespace
