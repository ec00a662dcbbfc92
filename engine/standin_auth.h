// Seam to the authentication client for the station (stand-in until the
// authentication client lands): one request for the station's identity.
#pragma once

#include <cstdint>

// Runs one authentication request ("from" the station) with the given URL,
// version text, user name and password for the channel id. On success (0)
// fills the user id, peer id and session key; else a negative code of the
// authentication client (-201 no transfer handle, -202 no URL, -203 transfer
// or HTTP failure, -204 reply not a JSON object, -205 refused).
int auth_station_request(const char* url, const char* version, const char* user,
                         const char* password, uint32_t channel_id, uint8_t user_id[8],
                         uint8_t peer_id[8], uint8_t session_key[8]);
