// Authentication client.
#include "engine/services/auth.h"

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <string_view>

#include "base/text.h"
#include "engine/services/service_request.h"

namespace {

// Overwrites a secret before its memory is released.
void wipe(std::string& s) {
  // The writes go through a volatile pointer so the compiler may not drop them as dead stores. The
  // loop runs over size() bytes, so it has to come before clear() sets the size to 0.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// 0..16 hexadecimal digits, '0'-padded in front to 16, as 8 bytes.
bool key_value(const rapidjson::Value& keys, const char* name, uint8_t out[8]) {
  auto it = keys.FindMember(name);
  if (it == keys.MemberEnd() || !it->value.IsString()) return false;
  const std::string_view v(it->value.GetString(), it->value.GetStringLength());
  if (v.size() > 16 || !is_hex(v)) return false;
  char text[17];
  memset(text, '0', 16);
  // The size check above keeps this offset inside the buffer. For "1f" the copy starts at text +
  // 14 and gives "000000000000001f". No terminator is needed because the length 16 is passed on.
  memcpy(text + 16 - v.size(), v.data(), v.size());
  return hex_to_bytes(text, 16, out, 8) == 8;
}

}  // namespace

// The ids and the session key are not reset here; they start as zeros from their member
// initialisers.
void PAUTH::init() {
  url.clear();
  username.clear();
  wipe(password);
  version = "1.0.0";
  status = 0;
  detail = 0;
  wipe(response);
}

// Leaves session_key as it is, so a caller that is done with the key has to clear it, as
// auth_station_request does.
void PAUTH::release() {
  url.clear();
  username.clear();
  wipe(password);
  wipe(response);
  version.clear();
}

void PAUTH::set_username(const std::string& text) { username = text; }
void PAUTH::set_password(const std::string& text) { password = text; }
void PAUTH::set_version(const std::string& text) { version = text; }

void auth_assign_text(std::string& field, const std::string& text) { field = text; }

std::string auth_build_body(const PAUTH& request, int32_t channel_id, int from_station) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartObject();
  w.Key("from");
  w.String(from_station ? "zo" : "zc");
  if (channel_id != 0) {
    w.Key("channel_id");
    w.Int(channel_id);
  }
  w.Key("username");
  // The length is passed explicitly and the writer escapes quotes and control characters, so a
  // name containing a quote still stays inside its JSON string.
  w.String(request.username.c_str(), static_cast<rapidjson::SizeType>(request.username.size()));
  w.Key("password");
  w.String(request.password.c_str(), static_cast<rapidjson::SizeType>(request.password.size()));
  w.EndObject();
  return std::string(out.GetString(), out.GetSize());
}

size_t auth_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than were delivered makes libcurl fail the transfer, which post reports
  // as kAuthTransfer. With 65000 bytes held, a piece of 600 would make 65600, over the limit of
  // 65536, and is refused whole.
  if (s->size() + n > kAuthResponseMax) return 0;  // aborts the transfer
  // An exception must not travel through libcurl's C frames, so a failed allocation becomes a
  // short return as well.
  try {
    s->append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

int PAUTH::post(const std::string& body) {
  CURL* easy = curl_easy_init();
  if (!easy) {
    status = kAuthNoHandle;
    return kAuthNoHandle;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_slist* connect_to = nullptr;
  wipe(response);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kAuthTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so body must stay unchanged until the
  // transfer ends. That is why authenticate wipes it after post has returned.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, auth_write_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
  // Certificate checks against ca_bundle, the host override, DNS over HTTPS
  // for a host name; a host under ".invalid" is never resolved.
  const int refused = service_apply_settings(easy, url, &connect_to);
  int result = 0;
  // A host refused by the settings skips the transfer but shares its failure path: the refusal
  // code lands in detail and the result is kAuthTransfer.
  const CURLcode rc = refused != 0 ? static_cast<CURLcode>(refused) : curl_easy_perform(easy);
  if (rc != CURLE_OK) {
    detail = static_cast<int32_t>(rc);
    result = kAuthTransfer;
  } else {
    long http = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &http);
    if (http != 200) {
      // The offset keeps HTTP statuses apart from libcurl codes in detail: a 404 gives 100404,
      // while a libcurl time-out gives 28.
      detail = kAuthDetailHttp + static_cast<int32_t>(http);
      result = kAuthTransfer;
    }
  }
  curl_slist_free_all(headers);
  if (connect_to) curl_slist_free_all(connect_to);
  curl_easy_cleanup(easy);
  return result;
}

int auth_parse_response(PAUTH* request) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(request->response.data(), request->response.size());
  if (doc.HasParseError()) {
    request->detail = kAuthDetailNotJson;
    return kAuthNotJson;
  }
  if (!doc.IsObject()) {
    request->detail = kAuthDetailNotObject;
    return kAuthNotJson;
  }
  std::string code;
  bool have = false;
  auto rc = doc.FindMember("result_code");
  if (rc != doc.MemberEnd() && rc->value.IsString()) {
    code.assign(rc->value.GetString(), rc->value.GetStringLength());
    have = true;
  }
  auto c = doc.FindMember("code");
  // A "code" member overrides "result_code" when both are present: "0" in "result_code" with 5 in
  // "code" ends as "5" and is refused. An integer 0 becomes "0" and passes.
  if (c != doc.MemberEnd()) {
    have = true;
    if (c->value.IsString())
      code.assign(c->value.GetString(), c->value.GetStringLength());
    else if (c->value.IsInt64())
      code = std::to_string(c->value.GetInt64());
    else if (c->value.IsUint64())
      code = std::to_string(c->value.GetUint64());
    else
      code.assign(1, '?');  // a code of another type is not "0"
  }
  if (!have || code != "0") {
    request->detail = kAuthDetailRefused;
    return kAuthRefused;
  }
  // Read into temporaries: a failure leaves the record's values as they were.
  auto keys = doc.FindMember("keys");
  uint8_t user_id[8], peer_id[8], key[8];
  if (keys == doc.MemberEnd() || !keys->value.IsObject() || !key_value(keys->value, "user_id", user_id) ||
      !key_value(keys->value, "peer_id", peer_id) || !key_value(keys->value, "session_key", key)) {
    request->detail = kAuthDetailBadKeys;
    return kAuthNotJson;
  }
  memcpy(request->user_id, user_id, 8);
  memcpy(request->peer_id, peer_id, 8);
  memcpy(request->session_key, key, 8);
  // The local copy of the key is overwritten before its stack memory is reused; volatile keeps
  // these writes from being optimised away.
  volatile uint8_t* k = key;
  for (int i = 0; i < 8; ++i) k[i] = 0;
  return 0;
}

int PAUTH::authenticate(int32_t channel_id, int from_station) {
  if (url.empty()) {
    status = kAuthNoUrl;
    return kAuthNoUrl;
  }
  std::string body = auth_build_body(*this, channel_id, from_station);
  int r = post(body);
  wipe(body);
  if (r != 0) {
    status = r;
    return r;
  }
  r = auth_parse_response(this);
  if (r != 0) {
    status = r;
    return r;
  }
  status = 1;
  return 0;
}

int auth_station_request(const char* url, const char* version, const char* user,
                         const char* password, uint32_t channel_id, uint8_t user_id[8],
                         uint8_t peer_id[8], uint8_t session_key[8]) {
  PAUTH a;
  a.init();
  auth_assign_text(a.url, url ? url : "");
  // A null version keeps the "1.0.0" set by init, while the other null texts become empty. An
  // empty url then ends in kAuthNoUrl before a transfer is tried.
  if (version) a.set_version(version);
  a.set_username(user ? user : "");
  a.set_password(password ? password : "");
  const int r = a.authenticate(static_cast<int32_t>(channel_id), 1);
  // The caller's three buffers are written on success only, so after a failure they hold what they
  // held before.
  if (r == 0) {
    memcpy(user_id, a.user_id, 8);
    memcpy(peer_id, a.peer_id, 8);
    memcpy(session_key, a.session_key, 8);
  }
  volatile uint8_t* k = a.session_key;
  for (int i = 0; i < 8; ++i) k[i] = 0;
  a.release();
  return r;
}
