// Stand-in for the authentication client until it is built: the request
// record with its operations. authenticate() reaches no service.
#ifndef VESKO_CLIENT_STANDIN_AUTH_H
#define VESKO_CLIENT_STANDIN_AUTH_H

#include <cstdint>
#include <string>

struct PAUTH {
    std::string url;
    std::string username;
    std::string password;
    std::string version;
    uint8_t user_id[8] = {};
    uint8_t peer_id[8] = {};
    uint8_t session_key[8] = {};
    int32_t status = 0;
    int32_t detail = 0;
    std::string response;

    void init();
    void release();
    void set_username(const std::string& text);
    void set_password(const std::string& text);
    void set_version(const std::string& text);
    int authenticate(int32_t channel_id, int from_station);
};

void auth_assign_text(std::string& field, const std::string& text);

#endif
