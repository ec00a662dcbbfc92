// The client engine core: identity and session key, channel defaults, bind,
// and taking a plain channel address apart.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "base/settings.h"
#include "client/engine_core.h"
#include "client/vesko_impl.h"
#include "engine/window/channel.h"

namespace {

// Goes through OpenSSL so that the session keys are checked against something other than the
// engine's own code.
std::array<uint8_t, 16> openssl_md5(const uint8_t* data, size_t n) {
    std::array<uint8_t, 16> out{};
    unsigned len = 0;
    EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
    return out;
}

// The destructor body runs before the members go, so impl, which owner points to, outlives the
// engine. Pass this by reference: a copy would destroy the same engine twice.
struct Engine {
    CVeskoImpl impl;
    CVeskoEngine* engine = new CVeskoEngine();
    Engine() {
        client_engine_create(engine, 2);
        engine->owner = &impl;
    }
    ~Engine() { client_engine_destroy(engine); }
};

// The key must be the first 8 bytes of the MD5 over the id followed by the 8-byte constant. Many
// rounds give a stray id bit the chance to show.
TEST(EngineCore, MadeIdsAndTheirSessionKeys) {
    Engine e;
    for (int i = 0; i < 50; i++) {
        e.engine->local->public_ip = kPublicIpUnknown;
        uint8_t u[8] = {}, id[8], k[8];
        client_engine_make_id(e.engine, u, id, k);
        EXPECT_EQ(u[0], 0x10);
        EXPECT_EQ(u[1], 0x01);
        EXPECT_EQ(id[2] & 0x80, 0);
        uint8_t in[16];
        memcpy(in, id, 8);
        memcpy(in + 8, SETTINGS_SESSION_KEY_CONSTANT.data(), 8);
        auto md5 = openssl_md5(in, 16);
        EXPECT_EQ(memcmp(k, md5.data(), 8), 0);
    }
    // A known public address gives the first four bytes (bit 0x80 of byte 2
    // cleared all the same).
    e.engine->local->public_ip = htonl(0x0a80ff01);  // 10.128.255.1
    // The nines show which bytes get written. In 0a 80 ff 01 only byte 2 changes, 0xff & 0x7f =
    // 0x7f; byte 1 keeps its 0x80.
    uint8_t u[8] = {0, 0, 9, 9, 9, 9, 9, 9}, id[8], k[8];
    client_engine_make_id(e.engine, u, id, k);
    const uint8_t head[4] = {0x0a, 0x80, 0x7f, 0x01};
    EXPECT_EQ(memcmp(id, head, 4), 0);
    EXPECT_EQ(u[2], 9);  // the rest of the user id is left alone
}

// The third case sets both mode flags and must give 0x4, not 0x2 or 0x6, yet the flags themselves
// are stored as they came.
TEST(EngineCore, StartAppliesSWinsOverTAndKeepsTheGivenPort) {
    struct Case {
        uint32_t flags;
        int serv_port;
        uint32_t nat_low;
    } cases[] = {{0, 0, 0x1}, {kEngineTcpOnly, 0, 0x2}, {kEngineSMode | kEngineTcpOnly, 3333, 0x4}};
    for (const auto& c : cases) {
        Engine e;
        e.impl.serv_port = static_cast<uint16_t>(c.serv_port);
        uint8_t u[8] = {}, id[8] = {}, k[8] = {};
        ASSERT_EQ(client_engine_start(e.engine, "0.0.0.0", u, id, k, c.flags), 0);
        PLOCAL* l = e.engine->local;
        EXPECT_EQ(l->nat_type & 0x0f, c.nat_low) << c.flags;
        EXPECT_EQ(l->flags, c.flags);
        EXPECT_EQ(l->protocol_version, 655);
        EXPECT_EQ(memcmp(l->peer_id, id, 8), 0);
        EXPECT_EQ(memcmp(l->session_key, k, 8), 0);
        EXPECT_STREQ(l->bind_address, "0.0.0.0");
        // Only a given port has a known value: 3333 must come back unchanged, while 0 just has to
        // become some other number.
        if (c.serv_port != 0) {
            EXPECT_EQ(l->local_port, c.serv_port);
        }
        EXPECT_NE(l->local_port, 0);
    }
}

TEST(EngineCore, BindDefaultsAndOverrides) {
    Engine e;
    uint8_t u[8] = {}, id[8] = {}, k[8] = {};
    ASSERT_EQ(client_engine_start(e.engine, "0.0.0.0", u, id, k, 0), 0);
    PLOCAL* l = e.engine->local;
    // Start has already chosen a port, and bind keeps one that is set, so without this reset the
    // 5000 below would not be taken.
    l->local_port = 0;
    // Zeros in the last two arguments select the defaults, 28 and 52.
    ASSERT_EQ(client_engine_bind(e.engine, "0.0.0.0", 5000, 8902, 0, 0), 0);
    PCHANNEL* ch = &l->channel;
    EXPECT_EQ(ch->target_peers, 28u);
    EXPECT_EQ(ch->max_links, 52u);
    EXPECT_EQ(ch->role, kRoleClient);
    EXPECT_EQ(ch->window_step_ms, 1000u);
    EXPECT_EQ(ch->sched_tick_ms, 300u);
    EXPECT_EQ(ch->status_interval_ms, 60000u);
    EXPECT_EQ(ch->starve_timeout_ms, 3600000u);
    EXPECT_EQ(ch->candidate_limit, 150u);
    EXPECT_EQ(ch->backoff, 5);
    EXPECT_EQ(ch->broker_apply_result, -1);
    EXPECT_EQ(ch->media_sequence, -1);
    EXPECT_EQ(ch->cut_period_ms.load(), 0u);
    EXPECT_STREQ(ch->app_name, "linux:peer");
    EXPECT_EQ(l->local_port, 5000);
    EXPECT_EQ(l->play_port, 8902u);
    // The -n numbers replace the defaults; a second bind keeps the first port.
    ASSERT_EQ(client_engine_bind(e.engine, "0.0.0.0", 6000, 8910, 10, 20), 0);
    EXPECT_EQ(ch->target_peers, 10u);
    EXPECT_EQ(ch->max_links, 20u);
    EXPECT_EQ(l->local_port, 5000);
    EXPECT_EQ(l->play_port, 8910u);
}

// The token is the 16 characters after the first "token=", in either letter case; more are
// ignored, 15 are too few. The last case shows that characters outside hex are not refused: 't'
// and 'o' count on from 'f' as 29 and 24, and 29 * 16 + 24 = 488 keeps its low byte, 0xe8.
TEST(EngineCore, AccessTokenText) {
    struct Case {
        const char* path;
        bool ok;
        uint8_t token[8];
    } cases[] = {
        {"/1234/token=00112233aabbccdd", true, {0x00, 0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc, 0xdd}},
        {"/1234/token=00112233AABBCCDDEEFF", true, {0x00, 0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc, 0xdd}},
        {"/1/token=00112233aabbccd", false, {}},
        {"/1/x", false, {}},
        {"/1/token=token=0123456789abcdef", true, {0xe8, 0x4e, 0x56, 0x01, 0x23, 0x45, 0x67, 0x89}},
    };
    for (const auto& c : cases) {
        uint8_t t[8];
        // The filler shows that a failed parse clears the buffer: zeros are expected there, so
        // leftover 0x55 bytes would not match.
        memset(t, 0x55, 8);
        EXPECT_EQ(client_parse_access_token(c.path, t), c.ok) << c.path;
        EXPECT_EQ(memcmp(t, c.token, 8), 0) << c.path;
    }
}

// An address may leave out the port, but a ':' with nothing behind it is refused, and 99999 is
// over the 16-bit limit. Path text that is no number, as in "/abc", still starts the session, with
// channel 0.
TEST(EngineCore, SessionStartTakesTheAddressApart) {
    struct Case {
        const char* address;
        int result;
        uint32_t channel;
    } cases[] = {
        {"vskp://127.0.0.1:3912/1234/token=0011223344556677", 0, 1234},
        {"vskp://127.0.0.1/77", 0, 77},
        {"vskp://127.0.0.1:3912/abc", 0, 0},
        {"vskp://127.0.0.1:3912", -1, 0},   // no path: no channel id
        {"vskp://127.0.0.1:/5", -1, 0},     // a ':' without a port
        {"vskp://127.0.0.1:99999/5", -1, 0},
        {"vskp:/127.0.0.1/5", -1, 0},
        {"vskp:///5", -1, 0},
    };
    for (const auto& c : cases) {
        Engine e;
        uint8_t u[8] = {}, id[8] = {}, k[8] = {};
        ASSERT_EQ(client_engine_start(e.engine, "0.0.0.0", u, id, k, 0), 0);
        ASSERT_EQ(client_engine_bind(e.engine, "0.0.0.0", 0, 8902, 0, 0), 0);
        e.impl.quit_requested = 1;  // the channel ends at once
        CVeskoIdentity ident{};
        // Differs from the zero id given to start, so finding 0x42 in the local record proves that
        // the session took over this identity.
        memset(ident.peer_id, 0x42, 8);
        EXPECT_EQ(client_session_start(e.engine, c.address, ident), c.result) << c.address;
        if (c.result == 0) {
            EXPECT_EQ(e.engine->local->channel_ids, c.channel) << c.address;
            EXPECT_EQ(e.engine->local->peer_id[0], 0x42);
            EXPECT_STREQ(e.engine->local->channel.broker_host, "127.0.0.1");
        }
    }
}

// A report that cannot be sent must still clear the pending mark, or a loop that steps until it is
// 0, such as run_del_peer, would run to its limit.
TEST(EngineCore, DelPeerStepWithoutARequestCountsAsDone) {
    PLOCAL* l = new PLOCAL();
    l->previous_channel_pending = 1;
    client_send_del_peer(l);  // no request record: nothing can carry it
    EXPECT_EQ(l->previous_channel_pending, 0u);
    client_engine_stop(l);
    delete l;
}

}  // namespace

// ---- del_peer of the previous channel, against the test broker ----

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "support/fake_broker_process.h"

namespace {

// Runs del_peer steps the way the run loop and the teardown do; the number
// of steps until the report counts as done, or -1.
int run_del_peer(PLOCAL* l, int max_steps) {
    // The mark is read before each step, so a result of 0 means nothing was pending. The pause
    // leaves the exchange time to move on between calls.
    for (int i = 0; i < max_steps; i++) {
        if (l->previous_channel_pending == 0) return i;
        client_send_del_peer(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last step may have been the one that finished, and the loop ends before looking again.
    return l->previous_channel_pending == 0 ? max_steps : -1;
}

// A failed ASSERT in here leaves only this helper; the calling test goes on. The ports are stored
// in network byte order.
void prepare_previous(Engine& e, int port) {
    uint8_t u[8] = {}, id[8] = {}, k[8] = {};
    ASSERT_EQ(client_engine_start(e.engine, "0.0.0.0", u, id, k, 0), 0);
    ASSERT_EQ(client_engine_bind(e.engine, "0.0.0.0", 0, 8902, 0, 0), 0);
    PLOCAL* l = e.engine->local;
    PCHANNEL* ch = &l->channel;
    snprintf(ch->broker_host, sizeof ch->broker_host, "127.0.0.1");
    ch->broker_port = htons(static_cast<uint16_t>(port));
    ch->channel_id = 1234;
    ch->internal_port = htons(4321);
    ch->public_port = htons(4321);
    // The snapshot comes after the fields are filled, so that the previous channel carries the
    // broker's address and the id 1234 that the report needs.
    channel_snapshot(&l->previous_channel, ch);
    l->previous_channel_pending = 1;
}

TEST(EngineCore, DelPeerReportsThePreviousChannelOnce) {
    FakeBroker broker({"--conformance=1"});
    ASSERT_TRUE(broker.ok());
    Engine e;
    prepare_previous(e, broker.port());
    EXPECT_GE(run_del_peer(e.engine->local, 1000), 1);
    std::vector<std::string> bodies = broker.bodies("del_peer");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("\"channel_id\":\"1234\""), std::string::npos) << bodies[0];
    EXPECT_EQ(broker.failures(), 0);
    // Done is done: no second report.
    client_send_del_peer(e.engine->local);
    EXPECT_EQ(broker.bodies("del_peer").size(), 1u);
}

TEST(EngineCore, DelPeerAtQuitGivesUpOnASilentBroker) {
    FakeBroker broker({"--delay=del_peer:20000"});
    ASSERT_TRUE(broker.ok());
    Engine e;
    prepare_previous(e, broker.port());
    e.engine->local->quitting = 1;  // the short time-out
    // Bounded by steps, not time: with the 2 s time-out it ends well within.
    EXPECT_GE(run_del_peer(e.engine->local, 600), 1);
    client_engine_stop(e.engine->local);
    EXPECT_EQ(e.engine->local->dns_share, nullptr);
}

}  // namespace
