// Authentication client: one blocking HTTP(S) POST of a small JSON object to
// the authentication service, answered by JSON carrying this peer's user id,
// peer id and session key. The session key seals every broker message: it is
// never logged or printed.
#pragma once

#include <cstdint>
#include <string>

// Error and detail codes.
enum : int32_t {
  kAuthNoHandle = -201,
  kAuthNoUrl = -202,
  kAuthTransfer = -203,
  kAuthNotJson = -204,
  kAuthRefused = -205,
};
enum : int32_t {
  kAuthDetailHttp = 100000,      // + the HTTP status
  kAuthDetailNotJson = 200001,
  kAuthDetailNotObject = 200002,
  kAuthDetailBadKeys = 200003,   // the keys object missing, mistyped or over 16 hex digits
  kAuthDetailRefused = 200005,
};
constexpr long kAuthTimeoutMs = 8000;
constexpr size_t kAuthResponseMax = 64 * 1024;

// One authentication request, made by the caller on its stack.
struct PAUTH {
  std::string url;
  std::string username;
  std::string password;
  std::string version;
  uint8_t user_id[8] = {};
  uint8_t peer_id[8] = {};
  uint8_t session_key[8] = {};
  int32_t status = 0;  // 0 before, 1 after a successful request, else the last code
  int32_t detail = 0;
  std::string response;

  // All texts empty, version "1.0.0", status and detail 0.
  void init();
  // Frees the texts (the password and the reply are overwritten first).
  void release();
  void set_username(const std::string& text);
  void set_password(const std::string& text);
  void set_version(const std::string& text);
  // 0 on success (status 1), else the error code (also in status). From the
  // station the body says "zo", from the client "zc".
  int authenticate(int32_t channel_id, int from_station);
  // One blocking transfer of body: 0, -201 or -203 (response and detail filled).
  int post(const std::string& body);
};

void auth_assign_text(std::string& field, const std::string& text);
// The compact request body: "from", "channel_id" (left out when 0),
// "username", "password", in this order.
std::string auth_build_body(const PAUTH& request, int32_t channel_id, int from_station);
// Reads request->response: 0 with the ids and the key filled, or -204 / -205
// with detail set; on failure the ids and the key keep their values.
int auth_parse_response(PAUTH* request);
// The transfer's body callback (appends to a std::string, at most
// kAuthResponseMax bytes in all).
size_t auth_write_cb(char* data, size_t size, size_t count, void* user);

// The station's one request (version text, user name, password, channel id):
// 0 with the three values filled, else the code of PAUTH::authenticate.
int auth_station_request(const char* url, const char* version, const char* user,
                         const char* password, uint32_t channel_id, uint8_t user_id[8],
                         uint8_t peer_id[8], uint8_t session_key[8]);
