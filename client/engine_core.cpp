/*
 * Sets up the state of one client engine, runs one channel session on it and takes it down again.
 * The functions share engine->local and need a fixed order: create allocates it, start initialises
 * it and makes the identity, bind prepares its channel and ports, and the session start reads the
 * channel address and enters client_session_run. The report that leaves the previous channel runs
 * beside this, one step per call, on the request kept in local->dns_share. Destroy drops a report
 * still in flight, then frees the hosts and the memory.
 */
#include "client/engine_core.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/md5.h"
#include "base/settings.h"
#include "base/url.h"
#include "client/vesko_impl.h"
#include "engine/services/broker.h"
#include "engine/window/channel.h"
#include "engine/services/netenv.h"
#include "engine/services/service_request.h"
#include "transport/rudp_socket.h"

// The pointer is cleared after the delete, so a second call finds no host to close. Bind, a
// refused channel address and destroy can therefore each call this without knowing whether another
// did.
void client_channel_release_hosts(PCHANNEL* channel) {
    channel_release_uplink(channel);
    if (channel->rudp_host != nullptr) {
        channel->rudp_host->close();
        delete channel->rudp_host;
        channel->rudp_host = nullptr;
    }
}

// Allocation failure comes back as -1 rather than as an exception. The engine object itself stays
// with the caller in that case, and client_engine_destroy accepts it with a null local.
int client_engine_create(CVeskoEngine* engine, int mode) {
    engine->engine_mode = mode;
    engine->local = new (std::nothrow) PLOCAL();
    return engine->local ? 0 : -1;
}

void client_engine_destroy(CVeskoEngine* engine) {
    if (engine == nullptr) return;
    if (engine->local) {
        // The request and the hosts hang off local, so both must go before local is deleted. The
        // engine is deleted too, and the caller's pointer is dead afterwards.
        client_engine_stop(engine->local);
        client_channel_release_hosts(&engine->local->channel);
    }
    delete engine->local;
    delete engine;
}

// The key is the first 8 bytes of MD5(peer id + 8 constant bytes), so the same id gives the same
// key every time.
void client_session_key_from_id(const uint8_t peer_id[8], uint8_t key[8]) {
    uint8_t in[16];
    memcpy(in, peer_id, 8);
    memcpy(in + 8, SETTINGS_SESSION_KEY_CONSTANT.data(), 8);
    uint8_t digest[16];
    md5_digest(digest, in, sizeof in);
    memcpy(key, digest, 8);
}

// Bytes 0 to 3 of the id come from the public address, or from rand() while that is unknown, and
// bytes 4 to 7 are drawn after reseeding. Only the first two bytes of u are written; the other six
// keep what the caller put there.
int client_engine_make_id(CVeskoEngine* engine, uint8_t u[8], uint8_t id[8], uint8_t k[8]) {
    PLOCAL* local = engine->local;
    u[0] = 0x10;
    u[1] = 0x01;
    memset(id, 0, 8);
    if (local->public_ip == kPublicIpUnknown) {
        unsigned r1 = static_cast<unsigned>(rand());
        unsigned r2 = static_cast<unsigned>(rand());
        id[0] = static_cast<uint8_t>(r1);
        id[1] = static_cast<uint8_t>(r1 >> 8);
        id[2] = static_cast<uint8_t>(r2);
        id[3] = static_cast<uint8_t>(r2 >> 8);
    } else {
        memcpy(id, &local->public_ip, 4);
    }
    // For example, a third byte of 200 (0xc8) becomes 72 (0x48).
    id[2] &= 0x7f;  // bit 0x80 of byte 2 marks an id given by authentication
    uint32_t low = static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
                   static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24;
    // Adding the first half of the id makes clients that start at the same clock reading draw
    // different second halves. This reseeds rand() for the whole process.
    srand(clock_now() + low);
    unsigned r3 = static_cast<unsigned>(rand());
    unsigned r4 = static_cast<unsigned>(rand());
    id[4] = static_cast<uint8_t>(r3);
    id[5] = static_cast<uint8_t>(r3 >> 8);
    id[6] = static_cast<uint8_t>(r4);
    id[7] = static_cast<uint8_t>(r4 >> 8);
    client_session_key_from_id(id, k);
    return 0;
}

int client_engine_set_identity(PLOCAL* local, const uint8_t user_id[8], const uint8_t peer_id[8],
                               const uint8_t key[8], uint16_t protocol_version, uint32_t flags) {
    memcpy(local->peer_id, peer_id, 8);
    memcpy(local->user_id, user_id, 8);
    memcpy(local->session_key, key, 8);
    local->protocol_version = protocol_version;
    local->flags = flags;
    return 0;
}

// user_id, peer_id and key are filled for the caller as well as stored in local. A failed
// discovery returns -102 before any identity is made.
int client_engine_start(CVeskoEngine* engine, const char* bind_address, uint8_t user_id[8],
                        uint8_t peer_id[8], uint8_t key[8], uint32_t flags) {
    PLOCAL* local = engine->local;
    plocal_init(local);
    int given_port = engine->owner ? engine->owner->serv_port : 0;
    local->local_port = given_port;
    snprintf(local->bind_address, sizeof local->bind_address, "%s", bind_address);
    if (netenv_start(local) < 0) return -102;
    // With 8000 given and 41000 picked, a public port of 41000 also becomes 8000, while a
    // differing one such as 52000 is kept and only the local port changes.
    if (given_port != 0 && local->local_port != given_port) {
        // The discovery may pick a port of its own when it learns nothing;
        // a peer port given by the user is what the channel binds and announces.
        if (local->public_port == static_cast<uint32_t>(local->local_port))
            local->public_port = static_cast<uint32_t>(given_port);
        local->local_port = given_port;
    }
    // S mode wins when both flags are set.
    if (flags & kEngineSMode)
        netenv_set_s_mode(local);
    else if (flags & kEngineTcpOnly)
        netenv_set_t_mode(local);
    // The id is built from local->public_ip, so this has to follow the discovery.
    client_engine_make_id(engine, user_id, peer_id, key);
    client_engine_set_identity(local, user_id, peer_id, key, kLocalProtocolVersion, flags);
    return 0;
}

// These client values are written after channel_init_common so that they override what it sets.
// Its result is returned only at the end.
int client_engine_session_init(PCHANNEL* ch, PLOCAL* local) {
    int r = channel_init_common(ch, local, kRoleClient);
    ch->target_peers = 28;
    ch->max_links = 52;
    ch->map_spacing_fast = 2;
    ch->map_spacing_slow = 1;
    ch->first_map_delay = 10;
    ch->window_step_ms = 1000;
    ch->start_delay_ms = 0;
    ch->sched_tick_ms = 300;
    ch->unrated_link_limit = 1;
    ch->status_interval_ms = 60000;
    ch->cache_report_interval_ms = 6000;
    ch->drift_check_interval_ms = 120000;
    ch->drift_limit_ms = 10000;
    ch->fill_high = 90;
    ch->peer_request_fast_ms = 1000;
    ch->peer_request_slow_ms = 10000;
    ch->prune_interval_ms = 12000;
    ch->dropped_hold_ms = 40000;
    ch->jump_fill = 80;
    ch->catchup_after_ms = 25000;
    ch->catchup_margin = 30;
    ch->quick_start_fill = 50;
    ch->quick_start_ms = 8000;
    ch->starve_timeout_ms = 3600000;
    ch->link_limit_base_ms = 4000;
    ch->link_limit_max = 3;
    ch->stall_ms = 20000;
    ch->candidate_lifetime_ms = 60000;
    ch->peer_list_ms = 60000;
    ch->candidate_limit = 150;
    ch->backoff = 5;
    uint32_t now = clock_now();
    ch->last_status_report = now;
    ch->last_drift_check = now;
    ch->last_window_step = now;
    ch->last_ageing = now;
    ch->last_sched_tick = 0;
    ch->time_peer_got = 0;
    ch->time_hls_prepared = 0;
    ch->time_ts_prepared = 0;
    ch->stop_code_copy = 0;
    ch->broker_apply_result = -1;
    ch->player_feed_text[0] = '\0';
    peer_identity_fill(ch, nullptr, 0);
    return r;
}

// Opens no socket: it resets the channel and records the ports for client_session_start to pass
// on. The bind address was already stored by client_engine_start.
int client_engine_bind(CVeskoEngine* engine, const char* bind_address, int service_port,
                       int play_port, uint32_t outbound_target, uint32_t link_max) {
    (void)bind_address;
    PLOCAL* local = engine->local;
    local->quitting = 0;
    // A context that never ran its loop still holds its hosts.
    client_channel_release_hosts(&local->channel);
    if (client_engine_session_init(&local->channel, local) != 0) return -106;
    PCHANNEL* ch = &local->channel;
    // Zero keeps the defaults of the session init, 28 peers and 52 links.
    if (outbound_target != 0) ch->target_peers = outbound_target;
    if (link_max != 0) ch->max_links = link_max;
    uint32_t now = clock_now();
    ch->last_status_report = now;
    ch->last_input_time = now;
    ch->last_cache_report = now;
    ch->last_window_step = now;
    ch->last_sched_tick = now;
    ch->last_ageing = now;
    ch->start_delay_ms = 0;
    // A port already set by client_engine_start wins over service_port.
    if (local->local_port == 0) local->local_port = service_port;
    local->play_port = static_cast<uint32_t>(play_port);
    return 0;
}

// Reads exactly 16 characters after the first "token=" and ignores what follows them. With no such
// text, or fewer characters, the token stays all zero and the result is false.
bool client_parse_access_token(const char* path, uint8_t token[8]) {
    memset(token, 0, 8);
    if (path == nullptr) return false;
    const char* t = strstr(path, "token=");
    if (t == nullptr) return false;
    t += 6;
    if (strnlen(t, 16) < 16) return false;
    auto nibble = [](char c) -> int {
        if (static_cast<unsigned char>(c) <= '9') return c - '0';
        // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10, and "3F"
        // becomes 16 * 3 + 15 = 63.
        return (c | 0x20) - 'a' + 10;
    };
    for (int i = 0; i < 8; i++)
        token[i] = static_cast<uint8_t>(16 * nibble(t[2 * i]) + nibble(t[2 * i + 1]));
    return true;
}

int client_session_start(CVeskoEngine* engine, const char* address, const CVeskoIdentity& identity) {
    PLOCAL* local = engine->local;
    PURL url {};
    if (url_parse(address, &url) != 0) return -1;
    // Without a path there is no channel id; a ':' without a port names no port.
    if (url.path == nullptr || url.port < 0 || url.host == nullptr || url.host[0] == '\0') {
        url_free(&url);
        client_channel_release_hosts(&local->channel);
        return -1;
    }
    local->channel_count = 1;
    // Skips the leading '/' and stops at the first character that is no digit, so
    // "/4711?token=..." gives 4711.
    local->channel_ids = static_cast<uint32_t>(strtol(url.path + 1, nullptr, 10));
    client_parse_access_token(url.path, local->access_token);
    // The caller's identity replaces the one client_engine_start stored, and must be in place
    // before the session runs.
    memcpy(local->user_id, identity.user_id, 8);
    memcpy(local->peer_id, identity.peer_id, 8);
    memcpy(local->session_key, identity.session_key, 8);
    int r = client_session_run(&local->channel, url.host, url.port, local->channel_ids,
                               local->bind_address, local->local_port,
                               static_cast<int>(local->public_port), static_cast<int>(local->play_port),
                               engine);
    // The session is given url.host, so the URL is freed only after it returns.
    url_free(&url);
    return r;
}

// Meant to be called repeatedly: the first call sends the report, later calls poll it, and
// previous_channel_pending drops to 0 once it is finished or given up. A null easy handle means
// that no transfer is in flight.
void client_send_del_peer(PLOCAL* local) {
    if (local->previous_channel_pending == 0) return;
    PREQUEST* req = local->dns_share;
    if (req == nullptr) {
        // Nothing can carry the report: it counts as done.
        local->previous_channel_pending = 0;
        return;
    }
    if (req->easy == nullptr) {
        req->kind = BROKER_DEL_PEER;
        req->start_ms = static_cast<uint32_t>(clock_wall_ms());
        req->timeout_ms = local->quitting ? broker_timeout_del_peer_quitting_ms
                                          : broker_timeout_del_peer_ms;
        if (broker_send(&local->previous_channel, req) < 0 && req->easy == nullptr)
            local->previous_channel_pending = 0;  // a failed send is not retried
        return;
    }
    int r = broker_poll(&local->previous_channel, req);
    // A failed poll can leave the handle open; releasing it here lets the check below end the
    // report instead of polling it again.
    if (r == -1 && req->easy != nullptr) broker_request_release(&local->previous_channel, req);
    if (req->easy == nullptr) local->previous_channel_pending = 0;
}

void client_engine_stop(PLOCAL* local) {
    PREQUEST* req = local->dns_share;
    if (req == nullptr) return;
    // The transfer is released before the share because libcurl refuses to clean up a share that
    // an easy handle still uses.
    if (req->easy != nullptr) broker_request_release(&local->previous_channel, req);
    if (req->share) curl_share_cleanup(req->share);
    req->share = nullptr;
    broker_request_strings_free(req);
    delete req;
    // Makes a second stop return at once, and client_send_del_peer then counts a pending report as
    // done.
    local->dns_share = nullptr;
}
