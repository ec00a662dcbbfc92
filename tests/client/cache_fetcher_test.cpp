// Cache-list fetcher: the sealed request, header lines, opening and inflating
// replies, reading the list, and the thread against fake-cache-broker (list
// taken, -182 on a failed exchange).
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "base/des_seal.h"
#include "base/md5.h"
#include "base/text.h"
#include "client/cache_fetcher.h"
#include "support/fake_service_process.h"

namespace {

// Checks the fetcher first step by step without its thread, then as a whole against a fake broker
// process. Bodies are sealed with the first eight bytes of an MD5 over a seed and a fixed suffix;
// the helpers repeat that derivation on their own, so requests can be opened and replies made
// here. A reply goes through on_header, decode_reply and parse_reply in that order, because the
// seed and encoding from the headers decide how the body is opened. What parse_reply accepts is
// then seen through caches_copy, find_cache and next_fetch.
void key_for(const std::string& seed, uint8_t key[8]) {
  const std::string t = seed + "3f07e19c5b2d80f4e6a1c97d0b3e5f28";
  uint8_t d[16];
  md5_digest(d, t.data(), static_cast<uint32_t>(t.size()));
  memcpy(key, d, 8);
}

// Takes the body by value because sealing works in place. The length does not change, even when it
// is no multiple of eight.
std::string sealed(std::string body, const std::string& seed) {
  uint8_t key[8];
  key_for(seed, key);
  seal_encrypt(reinterpret_cast<uint8_t*>(body.data()), static_cast<uint32_t>(body.size()), key);
  return body;
}

// compressBound gives the worst-case size for the buffer; compress then stores the real length in
// n, and the rest is cut off. The result is a zlib stream with its own header and checksum.
std::string deflated(const std::string& s) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
                     static_cast<uLong>(s.size())),
            Z_OK);
  out.resize(n);
  return out;
}

// Passes the line with its CR LF, which must not end up in the stored seed or encoding.
void header(CCacheFetcher& f, const std::string& line) {
  std::string l = line + "\r\n";
  CCacheFetcher::on_header(l.data(), 1, l.size(), &f);
}

TEST(CacheFetcher, RequestIsTheSealedTemplate) {
  CCacheFetcher f;
  f.build_request();
  ASSERT_EQ(f.request_seed.size(), 16u);
  EXPECT_EQ(f.request_seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(f.request_body.size() % 8, 0u);
  std::string body = f.request_body;
  uint8_t key[8];
  key_for(f.request_seed, key);
  // The request is filled up with zero bytes to a multiple of eight; they are dropped after
  // opening, so that the text can be compared to its very end.
  seal_decrypt(reinterpret_cast<uint8_t*>(body.data()), static_cast<uint32_t>(body.size()), key);
  while (!body.empty() && body.back() == '\0') body.pop_back();
  const std::string head = "{\n  \"appname\": \"com.vesko.app.linux\",\n  \"stime\": ";
  ASSERT_EQ(body.rfind(head, 0), 0u) << body;
  const size_t end = body.find(",\n  \"coreversion\": 655\n}");
  ASSERT_NE(end, std::string::npos);
  // The closing part must also be the end of the body, with nothing behind it.
  EXPECT_EQ(end + strlen(",\n  \"coreversion\": 655\n}"), body.size());
  const std::string stime = body.substr(head.size(), end - head.size());
  EXPECT_FALSE(stime.empty());
  EXPECT_EQ(stime.find_first_not_of("0123456789"), std::string::npos);
  // Only the low 32 bits of the time are printed, so 0x100000005 comes out as 5.
  EXPECT_EQ(CCacheFetcher::request_text(0x100000005ull),
            "{\n  \"appname\": \"com.vesko.app.linux\",\n  \"stime\": 5,\n  \"coreversion\": 655\n}");
}

TEST(CacheFetcher, HeaderLinesAnyCaseAtTheLineStart) {
  // A header name counts only at the start of the line: the third row has it inside another
  // header's value and sets nothing. For gzip the encoding stays empty, as if no such header had
  // come.
  struct Case {
    std::string line, seed, encoding;
  } cases[] = {
      {"X-Message-Seed: 0123456789abcdef", "0123456789abcdef", ""},
      {"x-message-seed: abc", "abc", ""},
      {"X-Other: X-Message-Seed: bad", "", ""},
      {"Content-Encoding: deflate", "", "deflate"},
      {"content-encoding: deflate", "", "deflate"},
      {"Content-Encoding: gzip", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    CCacheFetcher f;
    header(f, c.line);
    EXPECT_EQ(f.reply_seed, c.seed) << c.line;
    EXPECT_EQ(f.reply_encoding, c.encoding) << c.line;
  }
  CCacheFetcher f;
  // A single byte with no terminator behind it: the callback has to go by the given length, and it
  // returns the number of bytes taken.
  char one[1] = {'\n'};
  EXPECT_EQ(CCacheFetcher::on_header(one, 1, 1, &f), 1u);
}

TEST(CacheFetcher, ReplyOpenedAndInflated) {
  const std::string json = "{\"result\":\"success\",\"caches\":[{\"prefix\":\"p\",\"cache\":\"1.2.3.4:3903\"}]}";
  {
    CCacheFetcher f;  // sealed, 12 bytes: one block and a 4-byte tail
    f.reply_seed = "s1";
    f.reply_body = sealed("{\"x\":\"1234\"}", "s1");
    ASSERT_EQ(f.reply_body.size(), 12u);
    f.decode_reply();
    EXPECT_EQ(f.reply_body, "{\"x\":\"1234\"}");
  }
  {
    CCacheFetcher f;
    f.reply_seed = "seed2";
    f.reply_encoding = "deflate";
    f.reply_body = sealed(deflated(json), "seed2");
    f.decode_reply();
    EXPECT_EQ(f.reply_body, json);
    EXPECT_EQ(f.parse_reply(), 0);
    // An entry without a link_type gets 17 as its third part.
    EXPECT_EQ(f.caches_copy().at("p"), "1.2.3.4:3903:17");
  }
  {
    CCacheFetcher f;  // a list compressed far better than 20:1 still opens
    std::string big = "{\"result\":\"success\",\"caches\":[";
    // 20000 copies of a 35-byte entry make about 700000 bytes of very repetitive text, so an
    // output buffer of twenty times the compressed size would be too small.
    for (int i = 0; i < 20000; i++) big += "{\"prefix\":\"q\",\"cache\":\"1.1.1.1:1\"},";
    big += "{\"prefix\":\"z\",\"cache\":\"2.2.2.2:2\"}]}";
    const std::string z = deflated(big);
    ASSERT_GT(big.size(), z.size() * 20);
    f.reply_seed = "k";
    f.reply_encoding = "deflate";
    f.reply_body = sealed(z, "k");
    f.decode_reply();
    EXPECT_EQ(f.reply_body, big);
  }
  {
    CCacheFetcher f;  // beyond the inflate cap, and not deflate data: emptied
    f.reply_seed = "k";
    f.reply_encoding = "deflate";
    // One byte over the limit drops the whole text; it is not cut to the limit.
    f.reply_body = sealed(deflated(std::string(kCacheInflateMax + 1, ' ')), "k");
    f.decode_reply();
    EXPECT_TRUE(f.reply_body.empty());
    // Seed and encoding are still set from above, so this body takes the same path and fails at
    // inflating.
    f.reply_body = sealed("not deflate at all", "k");
    f.decode_reply();
    EXPECT_TRUE(f.reply_body.empty());
    EXPECT_EQ(f.parse_reply(), -1);
  }
}

// One fetcher serves all rows, and each expected list builds on the rows before it, so their order
// matters.
TEST(CacheFetcher, ListAndInterval) {
  CCacheFetcher f;
  // The first row shows that the first of two equal prefixes wins, incomplete or mistyped entries
  // are skipped, and an interval of 30 is raised to 60. A failure, a missing array or a reply that
  // is no object keeps the old list, while an empty array with success clears it. Without an
  // interval 61 is used.
  struct Case {
    std::string json;
    int result;
    std::map<std::string, std::string> list;  // after the reply
    long interval;                            // -1: next_fetch unchanged
  } cases[] = {
      {"{\"result\":\"success\",\"update_interval\":\"30\",\"caches\":[{\"prefix\":\"p\",\"cache\":\"1.2.3.4:3903\"},"
       "{\"prefix\":\"p\",\"cache\":\"9.9.9.9:1\"},{\"prefix\":\"r\",\"cache\":\"5.6.7.8:1\",\"link_type\":\"3\"},"
       "{\"cache\":\"no-prefix:1\"},{\"prefix\":\"s\"},{\"prefix\":\"t\",\"cache\":7},5]}",
       0, {{"p", "1.2.3.4:3903:17"}, {"r", "5.6.7.8:1:3"}}, 60},
      {"{\"result\":\"failure\",\"update_interval\":\"600\",\"caches\":[]}", 0,
       {{"p", "1.2.3.4:3903:17"}, {"r", "5.6.7.8:1:3"}}, 600},
      {"{\"result\":\"success\"}", 0, {{"p", "1.2.3.4:3903:17"}, {"r", "5.6.7.8:1:3"}}, 61},
      {"[1,2]", -1, {{"p", "1.2.3.4:3903:17"}, {"r", "5.6.7.8:1:3"}}, -1},
      {"{\"result\":\"success\",\"update_interval\":61,\"caches\":[]}", 0, {}, 61},
      // Nesting half a million deep is read without recursion (no entry is
      // an object, so the list is empty).
      {"{\"result\":\"success\",\"caches\":" + std::string(1 << 19, '[') + std::string(1 << 19, ']') + "}", 0,
       {}, 61},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that a refused reply shows as a next_fetch that is still 0.
    f.next_fetch = 0;
    f.reply_body = c.json;
    // Keeps the row of a million brackets out of the failure messages.
    const std::string shown = c.json.substr(0, 120);
    EXPECT_EQ(f.parse_reply(), c.result) << shown;
    EXPECT_EQ(f.caches_copy(), c.list) << shown;
    if (c.interval < 0) {
      EXPECT_EQ(f.next_fetch.load(), 0);
    } else {
      // next_fetch is an absolute time in seconds. The clock may move on between parsing and this
      // check, so the difference can only shrink: for 60, anything from 58 to 60 passes.
      const int64_t d = f.next_fetch.load() - static_cast<int64_t>(time(nullptr));
      EXPECT_GE(d, c.interval - 2) << shown;
      EXPECT_LE(d, c.interval) << shown;
    }
  }
}

// The list is keyed by the hex MD5 of the address plus a suffix of its own, not by the address
// itself. One changed letter therefore finds nothing, and the result is an empty string.
TEST(CacheFetcher, FindCacheKey) {
  const std::string t = std::string("vesko://abc") + "9c2e70d4f1a8b36e05d9f2c7a4e18b0d";
  uint8_t d[16];
  md5_digest(d, t.data(), static_cast<uint32_t>(t.size()));
  EXPECT_EQ(CCacheFetcher::channel_key("vesko://abc"), hex_from_bytes(d, 16));
  CCacheFetcher f;
  f.reply_body = "{\"result\":\"success\",\"caches\":[{\"prefix\":\"" + hex_from_bytes(d, 16) +
                 "\",\"cache\":\"1.2.3.4:3903\"}]}";
  ASSERT_EQ(f.parse_reply(), 0);
  EXPECT_EQ(f.find_cache("vesko://abc"), "1.2.3.4:3903:17");
  EXPECT_EQ(f.find_cache("vesko://abd"), "");
}

// first_answer stays 1 until the first exchange has ended. After 150 waits of 100 ms, about 15
// seconds, that 1 is returned and fails either expected value.
int wait_first_answer(CCacheFetcher* f) {
  for (int i = 0; i < 150 && f->first_answer.load() == 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return f->first_answer.load();
}

// The key is worked out first, because the fake's fixed reply must already hold the hashed prefix.
// The link type 1 given there takes the place of the usual 17.
TEST(CacheFetcher, ThreadTakesTheListFromTheBroker) {
  const std::string key = CCacheFetcher::channel_key("chan-1");
  FakeService broker("cache_broker",
                     {"--reply={\"result\":\"success\",\"caches\":[{\"prefix\":\"" + key +
                      "\",\"cache\":\"127.0.0.1:3903\",\"link_type\":\"1\"}]}"});
  ASSERT_TRUE(broker.ok());
  // The thread never ends: the fetcher stays allocated.
  auto* f = new CCacheFetcher();
  f->set_broker_url(broker.url("/list"));
  f->start();
  EXPECT_EQ(wait_first_answer(f), 0);
  EXPECT_EQ(f->find_cache("chan-1"), "127.0.0.1:3903:1");
  EXPECT_EQ(broker.http("/_count"), "1");
  // The fake saw the seed the request was sealed with, and the body opens under it.
  std::string body;
  const std::string hex = broker.http("/_body");
  // Two hex digits make one byte; the bound i + 1 keeps a lone last digit from being read as a
  // pair.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  uint8_t k[8];
  key_for(broker.http("/_seed"), k);
  seal_decrypt(reinterpret_cast<uint8_t*>(body.data()), static_cast<uint32_t>(body.size()), k);
  EXPECT_EQ(body.rfind("{\n  \"appname\": \"com.vesko.app.linux\"", 0), 0u);
}

TEST(CacheFetcher, FailedExchangeIsMinus182) {
  FakeService broker("cache_broker", {"--mode=fail"});
  ASSERT_TRUE(broker.ok());
  auto* f = new CCacheFetcher();
  f->set_broker_url(broker.url("/list"));
  f->start();
  EXPECT_EQ(wait_first_answer(f), -182);
  auto* g = new CCacheFetcher();  // nobody listening, and a name never resolved
  g->set_broker_url("http://cache.invalid/list");
  g->start();
  EXPECT_EQ(wait_first_answer(g), -182);
  // Without a broker address there is nothing to wait for: the answer is 0 as soon as start
  // returns.
  CCacheFetcher none;
  none.start();
  EXPECT_EQ(none.first_answer.load(), 0);
}

}  // namespace
