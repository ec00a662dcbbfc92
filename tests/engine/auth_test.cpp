// Authentication client: the request body, the reply parser, and whole
// requests against fake-auth on 127.0.0.1.
#include "engine/services/auth.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fake_service_process.h"

namespace {

// Writes eight bytes as 16 lowercase digits, high nibble first, so 0x1a gives "1a". The length is
// fixed: b must point to at least 8 readable bytes.
std::string hex(const uint8_t* b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 8; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Whole strings are compared, so a changed member order or an added space fails here. The second
// argument is the channel id: 0 leaves the member out, while -5 is still written. The third
// selects the "from" value, 1 giving "zo" and 0 giving "zc".
TEST(AuthBody, CompactMembersInOrder) {
  PAUTH a;
  a.init();
  a.set_username("u");
  a.set_password("p");
  EXPECT_EQ(auth_build_body(a, 7, 1), R"({"from":"zo","channel_id":7,"username":"u","password":"p"})");
  EXPECT_EQ(auth_build_body(a, 0, 0), R"({"from":"zc","username":"u","password":"p"})");
  EXPECT_EQ(auth_build_body(a, -5, 0), R"({"from":"zc","channel_id":-5,"username":"u","password":"p"})");
  // The raw literal below holds the escapes as sent: the quote and the backslash each gain a
  // backslash, and the newline byte becomes the two characters \n.
  a.set_username("a\"b\\c");
  a.set_password("\n");
  EXPECT_EQ(auth_build_body(a, 0, 0), R"({"from":"zc","username":"a\"b\\c","password":"\n"})");
  a.release();
}

// One reply and what must follow from it. The last three fields are the hex text of the 8-byte
// arrays after parsing; detail is compared only when result is not 0.
struct ParseCase {
  const char* reply;
  int result;
  int detail;
  const char* user_id;
  const char* peer_id;
  const char* key;
};

TEST(AuthParse, ReplyTable) {
  // The hex form of the 0xa5 fill below, expected wherever a reply must not touch the identity.
  const char* unchanged = "a5a5a5a5a5a5a5a5";
  const ParseCase cases[] = {
      {R"({"result_code":"0","keys":{"user_id":"1a","peer_id":"ff00","session_key":"0011223344556677"}})", 0, 0,
       "000000000000001a", "000000000000ff00", "0011223344556677"},
      {R"({"code":0,"keys":{"user_id":"1","peer_id":"2","session_key":"3"}})", 0, 0, "0000000000000001",
       "0000000000000002", "0000000000000003"},
      {R"({"result_code":"0","code":"-1","keys":{"user_id":"1","peer_id":"2","session_key":"3"}})", -205, 200005,
       unchanged, unchanged, unchanged},
      {R"({"result_code":"-3"})", -205, 200005, unchanged, unchanged, unchanged},
      {R"({"keys":{}})", -205, 200005, unchanged, unchanged, unchanged},
      {R"({"code":true})", -205, 200005, unchanged, unchanged, unchanged},
      {R"({"code":0.0})", -205, 200005, unchanged, unchanged, unchanged},
      {R"([1,2])", -204, 200002, unchanged, unchanged, unchanged},
      {R"(hello)", -204, 200001, unchanged, unchanged, unchanged},
      {"", -204, 200001, unchanged, unchanged, unchanged},
      // Keys that are missing, mistyped or too long leave the identity as it was.
      {R"({"result_code":"0"})", -204, 200003, unchanged, unchanged, unchanged},
      {R"({"result_code":"0","keys":{"user_id":"1","peer_id":"2"}})", -204, 200003, unchanged, unchanged,
       unchanged},
      {R"({"result_code":"0","keys":{"user_id":"1","peer_id":2,"session_key":"3"}})", -204, 200003, unchanged,
       unchanged, unchanged},
      {R"({"result_code":"0","keys":{"user_id":"1","peer_id":"2","session_key":"00112233445566778"}})", -204,
       200003, unchanged, unchanged, unchanged},
      {R"({"result_code":"0","keys":{"user_id":"1","peer_id":"zz","session_key":"3"}})", -204, 200003, unchanged,
       unchanged, unchanged},
  };
  for (const auto& c : cases) {
    PAUTH a;
    a.init();
    // A recognisable fill exposes partial writes. In the "zz" case user_id is valid and only
    // peer_id is bad, yet all three arrays must keep the fill, so no key may be stored before
    // every key has been checked.
    memset(a.user_id, 0xa5, 8);
    memset(a.peer_id, 0xa5, 8);
    memset(a.session_key, 0xa5, 8);
    // The reply is put in place directly, so the parser runs without any transfer.
    a.response = c.reply;
    EXPECT_EQ(auth_parse_response(&a), c.result) << c.reply;
    if (c.result != 0) { EXPECT_EQ(a.detail, c.detail) << c.reply; }
    EXPECT_EQ(hex(a.user_id), c.user_id) << c.reply;
    EXPECT_EQ(hex(a.peer_id), c.peer_id) << c.reply;
    EXPECT_EQ(hex(a.session_key), c.key) << c.reply;
    a.release();
  }
}

TEST(AuthRequest, AgainstFakeService) {
  curl_global_init(CURL_GLOBAL_ALL);
  FakeService svc("auth", {});
  ASSERT_TRUE(svc.ok());
  struct Case {
    const char* mode;
    int result;
    int detail;
  } cases[] = {
      {"ok", 0, 0},        {"code-int", 0, 0},        {"refused", -205, 200005},
      {"status-401", -203, 100401}, {"notjson", -204, 200001}, {"array", -204, 200002},
  };
  for (const auto& c : cases) {
    const std::string mode = c.mode;
    // One service process serves all the cases; its mode is switched before each request and stays
    // until the next switch.
    ASSERT_EQ(svc.http("/_mode", &mode), "ok\n");
    PAUTH a;
    a.init();
    auth_assign_text(a.url, svc.url("/auth"));
    a.set_username("u");
    a.set_password("p");
    EXPECT_EQ(a.authenticate(0, 0), c.result) << c.mode;
    // On success status becomes 1, not 0; on failure it repeats the returned code.
    EXPECT_EQ(a.status, c.result == 0 ? 1 : c.result) << c.mode;
    if (c.result != 0) { EXPECT_EQ(a.detail, c.detail) << c.mode; }
    if (c.result == 0) { EXPECT_EQ(hex(a.session_key), "0011223344556677"); }
    // The service hands back the last request's body and content type, joined by a tab.
    EXPECT_EQ(svc.http("/_last"), "{\"from\":\"zc\",\"username\":\"u\",\"password\":\"p\"}\tapplication/json")
        << c.mode;
    a.release();
  }
  // The station's request carries its channel id.
  const std::string ok = "ok";
  // The loop left the service in "array" mode, which would make this request fail with -204.
  svc.http("/_mode", &ok);
  uint8_t user[8], peer[8], key[8];
  EXPECT_EQ(auth_station_request(svc.url("/auth").c_str(), "6.5.5", "st", "pw", 7, user, peer, key), 0);
  EXPECT_EQ(hex(peer), "000000000000ff00");
  // The tab sits in a second, ordinary literal because a raw literal would keep \t as two
  // characters.
  EXPECT_EQ(svc.http("/_last"), R"({"from":"zo","channel_id":7,"username":"st","password":"pw"})"
                                "\tapplication/json");
}

TEST(AuthRequest, NoUrlAndReservedHost) {
  PAUTH a;
  a.init();
  // With no URL set the call ends with -202, and the same object can be used again once it has
  // one.
  EXPECT_EQ(a.authenticate(0, 0), -202);
  EXPECT_EQ(a.status, -202);
  // A host under .invalid is never resolved: the transfer fails at once.
  auth_assign_text(a.url, "http://auth.vesko.invalid/auth");
  EXPECT_EQ(a.authenticate(0, 0), -203);
  // For a failed transfer, detail is the plain libcurl error code, without an added offset.
  EXPECT_EQ(a.detail, static_cast<int>(CURLE_COULDNT_RESOLVE_HOST));
  a.release();
}

TEST(AuthRequest, SilentServiceTimesOut) {
  FakeService svc("auth", {"--mode=slow"});
  ASSERT_TRUE(svc.ok());
  PAUTH a;
  a.init();
  auth_assign_text(a.url, svc.url("/auth"));
  // The test sets no time limit, so the timeout comes from the client and this call lasts as long
  // as that limit.
  EXPECT_EQ(a.authenticate(0, 0), -203);
  EXPECT_EQ(a.detail, static_cast<int>(CURLE_OPERATION_TIMEDOUT));
  a.release();
}

}  // namespace
