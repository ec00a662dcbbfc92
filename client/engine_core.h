// CVeskoEngine: the bridge between CVeskoImpl and the streaming engine. It
// owns the process's PLOCAL (which holds the playing channel's PCHANNEL and
// the previous channel's snapshot), starts the engine core once (network
// environment, identity), prepares the channel context before each channel
// and starts the channel from its plain address.
#ifndef VESKO_CLIENT_ENGINE_CORE_H
#define VESKO_CLIENT_ENGINE_CORE_H

#include <cstdint>

struct PLOCAL;
struct PCHANNEL;
class CVeskoImpl;

// Engine start flags.
enum : uint32_t {
    kEngineTcpOnly = 0x0002,    // -T
    kEngineSMode = 0x0004,      // -S (wins over -T)
    kEngineCacheKind = 0x2000,  // -C
    kEngineQvCache = 0x4000,    // -K
};

struct CVeskoEngine {
    int32_t engine_mode = 0;
    PLOCAL* local = nullptr;       // owned
    CVeskoImpl* owner = nullptr;   // not owned
};

// The identity a channel plays with: user id, peer id, session key.
struct CVeskoIdentity {
    uint8_t user_id[8];
    uint8_t peer_id[8];
    uint8_t session_key[8];
};

int client_engine_create(CVeskoEngine* engine, int mode);
void client_engine_destroy(CVeskoEngine* engine);
int client_engine_start(CVeskoEngine* engine, const char* bind_address, uint8_t user_id[8],
                        uint8_t peer_id[8], uint8_t key[8], uint32_t flags);
int client_engine_make_id(CVeskoEngine* engine, uint8_t user_id[8], uint8_t peer_id[8],
                          uint8_t key[8]);
int client_engine_set_identity(PLOCAL* local, const uint8_t user_id[8], const uint8_t peer_id[8],
                               const uint8_t key[8], uint16_t protocol_version, uint32_t flags);
int client_engine_session_init(PCHANNEL* channel, PLOCAL* local);
int client_engine_bind(CVeskoEngine* engine, const char* bind_address, int service_port,
                       int play_port, uint32_t outbound_target, uint32_t link_max);
int client_session_start(CVeskoEngine* engine, const char* address, const CVeskoIdentity& identity);
void client_send_del_peer(PLOCAL* local);
void client_engine_stop(PLOCAL* local);

// Closes and frees the datagram hosts a channel context still holds (one
// that was bound but whose loop never ran, or at the engine's end).
void client_channel_release_hosts(PCHANNEL* channel);

// The session key of a peer id: the first 8 bytes of MD5(id || the fixed
// derivation constant).
void client_session_key_from_id(const uint8_t peer_id[8], uint8_t key[8]);

// The 8 access-token bytes of a "token=" item: 16 characters after it, two per
// byte, read without validation. False (token left zero) when fewer follow.
bool client_parse_access_token(const char* path, uint8_t token[8]);

// The per-channel loop (client channel session).
int client_session_run(PCHANNEL* channel, const char* broker_host, int broker_port,
                       uint32_t channel_id, const char* bind_address, int service_port,
                       int public_port, int play_port, CVeskoEngine* engine);

#endif
