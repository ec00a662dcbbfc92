// DNS over HTTPS: the query encoder against RFC 8484, the response decoder on
// a table of messages, and whole batches against fake-doh on 127.0.0.1.
#include "engine/services/doh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/services/netenv.h"
#include "support/fake_service_process.h"

namespace {

// Builds DNS messages byte by byte and compares what the encoder, the decoder and the name skipper
// make of them, then runs whole batches of names through doh_resolve. The helpers response(),
// a_record() and cat() put messages together as plain vectors, so a case can bend one field of an
// otherwise valid answer. For the batches, table() makes the host entries, ip_of() the expected
// addresses, and the fake service's /_count tells how many queries really reached it.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(DohQuery, MatchesRfc8484Example) {
  // RFC 8484 section 4.1.1: www.example.com, type A, ID 0, RD set.
  const auto expect = bytes({0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x03, 0x77, 0x77, 0x77, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70,
                             0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01});
  uint8_t q[kDohQueryMax];
  // 33 bytes: 12 of header, 17 of name (4 for www, 8 for example, 4 for com and the closing zero)
  // and 4 for type and class.
  ASSERT_EQ(doh_encode_query("www.example.com", q), 33);
  EXPECT_EQ(std::vector<uint8_t>(q, q + 33), expect);
  ASSERT_EQ(doh_encode_query("www.example.com.", q), 33);  // one final dot: the same query
  EXPECT_EQ(std::vector<uint8_t>(q, q + 33), expect);
}

TEST(DohQuery, RefusesNamesThatCannotBeAsked) {
  uint8_t q[kDohQueryMax];
  // The 18 bytes are the header (12), the first label's length byte, the closing zero, and type
  // and class (4), so this name would need 513.
  EXPECT_EQ(doh_encode_query(std::string(495, 'a').c_str(), q), 0);  // 495 + 18 > 512
  // A label's length has six bits, so 63 is the longest; 64 is 0x40 and would run into the two top
  // bits that tell a label from a pointer.
  EXPECT_EQ(doh_encode_query((std::string(64, 'a') + ".com").c_str(), q), 0);
  EXPECT_GT(doh_encode_query((std::string(63, 'a') + ".com").c_str(), q), 0);
  EXPECT_EQ(doh_encode_query("a..b", q), 0);  // an empty label would end the name early
  EXPECT_EQ(doh_encode_query("", q), 0);
  EXPECT_EQ(doh_encode_query(".", q), 0);
}

// A response to "a.test" A: header, question, then the given records.
std::vector<uint8_t> response(int id, int flags2, int an, const std::vector<uint8_t>& records, int ns = 0) {
  // flags2 is the second flag byte, whose low four bits are the RCODE: 0x80 means no error and
  // 0x83 error 3. Both record counts go into a low byte only, and the additional count stays 0.
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x81,
                            static_cast<uint8_t>(flags2), 0, 1, 0, static_cast<uint8_t>(an), 0,
                            static_cast<uint8_t>(ns), 0, 0};
  // The question takes 12 bytes after the 12 of the header, so the first answer record begins at
  // offset 24.
  const auto q = bytes({1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
  m.insert(m.end(), q.begin(), q.end());
  m.insert(m.end(), records.begin(), records.end());
  return m;
}
std::vector<uint8_t> a_record(int a, int b, int c, int d, int type = 1, int cls = 1, int rdlen = 4) {
  // The owner name 0xC00C is a pointer to offset 12, the name in the question. Type, class and
  // data length are written as low bytes; data beyond the fourth byte is zero, which lets the same
  // helper build a 16-byte AAAA record.
  auto r = bytes({0xC0, 0x0C, 0, type, 0, cls, 0, 0, 0, 60, 0, rdlen});
  for (int i = 0; i < rdlen; ++i) r.push_back(static_cast<uint8_t>(i == 0 ? a : i == 1 ? b : i == 2 ? c : i == 3 ? d : 0));
  return r;
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DohDecode, ResponseTable) {
  const auto cname = bytes({0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C});
  // A CNAME whose data is a pointer to itself (offset 12 + 12 + 12 = 36).
  const auto loop = bytes({0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 36});
  const auto full = response(0, 0x80, 1, a_record(10, 1, 2, 3));
  // Owner and data are both the root name, a single zero byte, so this NS record is 12 bytes long.
  const auto ns_record = bytes({0, 0, 2, 0, 1, 0, 0, 0, 60, 0, 1, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    int result;
    uint32_t first;
    int count;
  } cases[] = {
      {"one A", response(0, 0x80, 1, a_record(10, 1, 2, 3)), 0, 0x0A010203, 1},
      {"two A: the first counts", response(0, 0x80, 2, cat(a_record(10, 1, 2, 3), a_record(10, 4, 5, 6))), 0,
       0x0A010203, 2},
      {"CNAME then A", response(0, 0x80, 2, cat(cname, a_record(10, 7, 7, 7))), 0, 0x0A070707, 1},
      {"CNAME alone decodes without address", response(0, 0x80, 1, cname), 0, 0, 0},
      {"authority record skipped", cat(response(0, 0x80, 1, a_record(10, 1, 2, 3), 1), ns_record), 0,
       0x0A010203, 1},
      {"AAAA answer", response(0, 0x80, 1, a_record(1, 2, 3, 4, 28, 1, 16)), -1, 0, 0},
      {"TXT answer", response(0, 0x80, 1, a_record(1, 2, 3, 4, 16)), -1, 0, 0},
      {"class 3", response(0, 0x80, 1, a_record(1, 2, 3, 4, 1, 3)), -1, 0, 0},
      {"A of 5 bytes", response(0, 0x80, 1, a_record(1, 2, 3, 4, 1, 1, 5)), -1, 0, 0},
      {"RCODE 3", response(0, 0x83, 0, {}), -1, 0, 0},
      {"ID 0x1234", response(0x1234, 0x80, 1, a_record(10, 1, 2, 3)), -1, 0, 0},
      {"no answer", response(0, 0x80, 0, {}), -1, 0, 0},
      {"trailing byte", cat(response(0, 0x80, 1, a_record(10, 1, 2, 3)), {0}), -1, 0, 0},
      {"record cut short", std::vector<uint8_t>(full.begin(), full.end() - 1), -1, 0, 0},
      {"CNAME pointer loop", response(0, 0x80, 1, loop), -1, 0, 0},
      {"11 bytes", bytes({0, 0, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0}), -1, 0, 0},
      {"label byte 0x40", cat(response(0, 0x80, 0, {}), {}), -1, 0, 0},
  };
  // Offset 12 holds the first length byte of the question's name, changed here from 1 to 0x40. The
  // row is picked by its index, so a row inserted before it means changing this number.
  cases[16].message[12] = 0x40;
  for (auto& c : cases) {
    PDOHRESULT r;
    EXPECT_EQ(doh_decode_response(c.message.data(), c.message.size(), &r), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(r.count, c.count) << c.name;
      if (c.count) { EXPECT_EQ(r.ip[0], c.first) << c.name; }
    }
  }
}

TEST(DohDecode, SkipName) {
  // A name at 0 ends after its zero byte, at 5; a pointer at 5 takes two bytes, to 7. The 0x80 at
  // 7 is neither a label nor a pointer and gives 1. The label at 8 claims five bytes where one is
  // left, which gives 2.
  const auto m = bytes({3, 'a', 'b', 'c', 0, 0xC0, 0x00, 0x80, 5, 'x'});
  size_t p = 0;
  EXPECT_EQ(doh_skip_name(m.data(), m.size(), &p), 0);
  EXPECT_EQ(p, 5u);
  EXPECT_EQ(doh_skip_name(m.data(), m.size(), &p), 0);
  EXPECT_EQ(p, 7u);
  EXPECT_EQ(doh_skip_name(m.data(), m.size(), &p), 1);
  p = 8;
  EXPECT_EQ(doh_skip_name(m.data(), m.size(), &p), 2);
  p = 6;
  EXPECT_EQ(doh_skip_name(m.data(), 6, &p), 2);  // a pointer cut in half
  EXPECT_EQ(doh_read_u32(bytes({1, 2, 3, 4}).data(), 0), 0x01020304u);
}

std::vector<PSVCHOST> table(std::initializer_list<const char*> names) {
  std::vector<PSVCHOST> t;
  for (const char* n : names) {
    // Zeroed entries make an address of 0 mean that nothing was resolved.
    PSVCHOST h{};
    snprintf(h.name, sizeof h.name, "%s", n);
    h.ip = 0;
    t.push_back(h);
  }
  return t;
}

uint32_t ip_of(const char* text) {
  uint32_t ip = 0;
  inet_pton(AF_INET, text, &ip);
  return ip;
}

TEST(DohResolve, BatchAgainstFakeService) {
  struct Case {
    const char* mode;
    bool resolves;
    const char* expect;
  } cases[] = {
      {"ok", true, "127.0.0.21"},    {"two", true, "127.0.0.21"}, {"cname", true, "127.0.0.21"},
      {"aaaa", false, nullptr},      {"rcode3", false, nullptr},  {"badid", false, nullptr},
      {"trailing", false, nullptr},  {"loop", false, nullptr},
  };
  for (const auto& c : cases) {
    FakeService doh("doh", {std::string("--mode=") + c.mode, "--map=tm1.svc.test=127.0.0.21",
                            "--map=as1.svc.test=127.0.0.22"});
    ASSERT_TRUE(doh.ok());
    auto t = table({"tm1.svc.test", "as1.svc.test", "unknown.svc.test"});
    t[2].ip = 77;  // an entry without an answer keeps its value
    // The batch returns 0 even when every answer in it is refused, so only the addresses show
    // which names were resolved.
    ASSERT_EQ(doh_resolve(doh.url("/dns-query").c_str(), t.data(), static_cast<int>(t.size())), 0) << c.mode;
    EXPECT_EQ(t[0].ip, c.resolves ? ip_of(c.expect) : 0u) << c.mode;
    EXPECT_EQ(t[1].ip, c.resolves ? ip_of("127.0.0.22") : 0u) << c.mode;
    EXPECT_EQ(t[2].ip, 77u) << c.mode;
    // One query for each name: a refused or missing answer is not asked for again.
    EXPECT_EQ(doh.http("/_count"), "3") << c.mode;
  }
}

TEST(DohResolve, ReservedNamesAndEndpointsAreNeverAsked) {
  FakeService doh("doh", {"--map=tm1.svc.test=127.0.0.21"});
  ASSERT_TRUE(doh.ok());
  // Three forms of the reserved domain: below it, with a final dot, and the bare name. Only the
  // fourth entry may reach the service, hence the count of 1.
  auto t = table({"tm1.vesko.invalid", "as1.example.invalid.", "invalid", "tm1.svc.test"});
  ASSERT_EQ(doh_resolve(doh.url("/dns-query").c_str(), t.data(), 4), 0);
  EXPECT_EQ(doh.http("/_count"), "1");
  EXPECT_EQ(t[0].ip, 0u);
  EXPECT_EQ(t[3].ip, ip_of("127.0.0.21"));
  // The built-in endpoint is under .invalid: nothing is sent, at once.
  auto u = table({"tm1.svc.test"});
  const uint64_t begin = clock_mono_ms();
  EXPECT_EQ(doh_resolve("default", u.data(), 1), 0);
  EXPECT_LT(clock_mono_ms() - begin, 1000u);
  EXPECT_EQ(u[0].ip, 0u);
  // The last label decides, whatever its case; the same word at the front of a name does not
  // reserve it.
  EXPECT_TRUE(doh_name_is_reserved("a.b.INVALID"));
  EXPECT_FALSE(doh_name_is_reserved("invalid.example"));
}

}  // namespace
