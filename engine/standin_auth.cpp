// Stand-in for the station's authentication request: no service is reached
// and every attempt fails as "no transfer handle".
#include "engine/standin_auth.h"

int auth_station_request(const char* url, const char* version, const char* user,
                         const char* password, uint32_t channel_id, uint8_t user_id[8],
                         uint8_t peer_id[8], uint8_t session_key[8]) {
  (void)version;
  (void)user;
  (void)password;
  (void)channel_id;
  (void)user_id;
  (void)peer_id;
  (void)session_key;
  if (!url || !*url) return -202;
  return -201;
}
