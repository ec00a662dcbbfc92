// Base58 decoding and URL parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/base58.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/url.h"

namespace {

std::string decode_hex(const char* text, int order = 1, uint32_t size = 256) {
  uint8_t out[256];
  uint32_t n = b58_decode_bytes(text, out, size, order);
  return hex_from_bytes(out, n);
}

TEST(Base58, DecodesTable) {
  struct Row {
    const char* text;
    const char* hex;
  } rows[] = {
      {"1", "00"},
      {"111", "000000"},
      {"2", "01"},
      {"z", "39"},
      {"21", "3a"},
      {"5R", "0100"},
      {"1z", "0039"},
      {"z1", "0cea"},
      // Published Bitcoin vectors.
      {"2g", "61"},
      {"a3gV", "626262"},
      {"aPEr", "636363"},
      {"2cFupjhnEsSn59qHXstmK2ffpLv2", "73696d706c792061206c6f6e6720737472696e67"},
      {"1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L", "00eb15231dfceb60925886b67d065299925915aeb172c06647"},
      {"ABnLTmg", "516b6fcd0f"},
      {"3SEo3LWLoPntC", "bf4f89001e670274dd"},
      {"3EFU7m", "572e4794"},
      {"EJDM8drfXA6uyA", "ecac89cad93923c02321"},
      {"Rt5zm", "10c8511e"},
      {"1111111111", "00000000000000000000"},
  };
  for (const Row& row : rows) EXPECT_EQ(decode_hex(row.text), row.hex) << row.text;
  EXPECT_EQ(decode_hex("5R", 0), "0001");
  EXPECT_EQ(decode_hex("1z", 0), "3900");
}

TEST(Base58, RefusesBadTexts) {
  std::string long_text(257, '2');
  std::string longest(256, 'z');
  for (const char* text : {"", "0", "O", "I", "l", "2g0", "a b", "\xff", long_text.c_str()}) {
    uint8_t out[256];
    std::memset(out, 0xee, sizeof out);
    EXPECT_EQ(b58_decode_bytes(text, out, sizeof out, 1), 0u) << text;
    for (uint8_t b : out) ASSERT_EQ(b, 0xee);
  }
  EXPECT_GT(decode_hex(longest.c_str()).size(), 0u);
  EXPECT_EQ(decode_hex(std::string(256, '1').c_str()), std::string(512, '0'));
}

TEST(Base58, TooSmallDestinationIsLeftUntouched) {
  uint8_t out[4] = {0xee, 0xee, 0xee, 0xee};
  EXPECT_EQ(b58_decode_bytes("5R", out, 1, 1), 0u);
  EXPECT_EQ(out[0], 0xee);
  EXPECT_EQ(b58_decode_bytes("11", out, 1, 1), 0u);
  EXPECT_EQ(out[0], 0xee);
  EXPECT_EQ(b58_decode_bytes("5R", out, 2, 1), 2u);
  EXPECT_EQ(out[2], 0xee);
}

TEST(Settings, Base58TextsDecodeToTheirPrefixes) {
  EXPECT_EQ(b58_decode_string(SETTINGS_ADDRESS_MARKER_B58), "vskp://");
  EXPECT_EQ(b58_decode_string(SETTINGS_START_PREFIX2_B58), "vesko://");
}

TEST(Settings, RunTimeSettingsStartAtTheirDefaults) {
  EXPECT_EQ(settings_console_word(), SETTINGS_CONSOLE_WORD_DEFAULT);
  EXPECT_EQ(settings_time_sync_key(), SETTINGS_TIME_SYNC_KEY_DEFAULT);
  settings_set_console_word("other");
  EXPECT_EQ(settings_console_word(), "other");
  settings_set_console_word(SETTINGS_CONSOLE_WORD_DEFAULT);
  std::array<uint8_t, 8> key = {1, 2, 3, 4, 5, 6, 7, 8};
  settings_set_time_sync_key(key);
  EXPECT_EQ(settings_time_sync_key(), key);
  settings_set_time_sync_key(SETTINGS_TIME_SYNC_KEY_DEFAULT);
}

TEST(Url, ParseTable) {
  struct Row {
    const char* text;
    int result;
    const char* scheme;
    const char* host;
    int port;
    const char* path;  // null: none
  } rows[] = {
      {"ab://h:8080/a/b", 0, "ab", "h", 8080, "/a/b"},
      {"ab://h/a:b", 0, "ab", "h", 0, "/a:b"},
      {"ab://h:", 0, "ab", "h", -1, nullptr},
      {"ab://h", 0, "ab", "h", 0, nullptr},
      {"://h:1/", 0, "", "h", 1, "/"},
      {"http://10.0.0.1:80", 0, "http", "10.0.0.1", 80, nullptr},
      {"http://h:65535/x", 0, "http", "h", 65535, "/x"},
      {"http://h:12ab/x", 0, "http", "h", 12, "/x"},
      {"http://h:x/p", 0, "http", "h", -1, "/p"},
      {"http://", 0, "http", "", 0, nullptr},
      {"http://h:65536/x", -1, nullptr, nullptr, 0, nullptr},   // does not fit 16 bits
      {"http://h:99999999999999999999", -1, nullptr, nullptr, 0, nullptr},
      {"ab:/h", -1, nullptr, nullptr, 0, nullptr},
      {"ab:h//x", -1, nullptr, nullptr, 0, nullptr},
      {"no colon", -1, nullptr, nullptr, 0, nullptr},
      {"", -1, nullptr, nullptr, 0, nullptr},
  };
  for (const Row& row : rows) {
    PURL url;
    std::memset(&url, 0x5a, sizeof url);
    ASSERT_EQ(url_parse(row.text, &url), row.result) << row.text;
    if (row.result != 0) {
      EXPECT_EQ(url.scheme, nullptr);
      EXPECT_EQ(url.host, nullptr);
      EXPECT_EQ(url.path, nullptr);
      EXPECT_EQ(url.port, 0);
      url_free(&url);  // harmless on a refused record
      continue;
    }
    EXPECT_STREQ(url.scheme, row.scheme) << row.text;
    EXPECT_STREQ(url.host, row.host) << row.text;
    EXPECT_EQ(url.port, row.port) << row.text;
    if (row.path)
      EXPECT_STREQ(url.path, row.path) << row.text;
    else
      EXPECT_EQ(url.path, nullptr) << row.text;
    url_free(&url);
    EXPECT_EQ(url.host, nullptr);
  }
}

TEST(Url, PasswordsAreRedactedForTheLog) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"http://user:secret@cam.example:8080/live.ts", "http://user:***@cam.example:8080/live.ts"},
      {"rtsp://:secret@10.0.0.1/a", "rtsp://:***@10.0.0.1/a"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"http://u:p@ss@host/", "http://u:***@host/"},
      {"mms://host:1755/x?k=v@w", "mms://host:1755/x?k=v@w"},
      {"http://a:b@host", "http://a:***@host"},
      {"no scheme at all", "no scheme at all"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(url_redact_password(r.in), r.out) << r.in;
  EXPECT_EQ(url_redact_password(nullptr), "");
}

TEST(Url, DocumentFetchDeliversNothing) {
  int length = 1234;
  EXPECT_EQ(http_get_stub("channel.vesko.invalid", 80, "/zeqlist.xml", "agent", 0, &length), nullptr);
  EXPECT_EQ(length, 1234);
}

}  // namespace
