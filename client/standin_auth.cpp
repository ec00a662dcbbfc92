// Stand-in for the authentication client: no request is made and every
// attempt fails as "no transfer handle" (-201).
#include "client/standin_auth.h"

void PAUTH::init() {
    url.clear();
    username.clear();
    password.clear();
    version = "1.0.0";
    status = 0;
    detail = 0;
    response.clear();
}

void PAUTH::release() {
    url.clear();
    username.clear();
    password.clear();
    response.clear();
}

void PAUTH::set_username(const std::string& text) { username = text; }
void PAUTH::set_password(const std::string& text) { password = text; }
void PAUTH::set_version(const std::string& text) { version = text; }

int PAUTH::authenticate(int32_t channel_id, int from_station) {
    (void)channel_id;
    (void)from_station;
    status = -201;
    return -201;
}

void auth_assign_text(std::string& field, const std::string& text) { field = text; }
