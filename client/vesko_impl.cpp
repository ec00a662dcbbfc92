/*
 * Carries a client from setup to quit. init creates the engine, logs in if credentials are set,
 * waits for the cache list's first answer and starts the engine; run, on the same thread, then
 * takes one pending address after another and plays each through start_channel. pending_address
 * and current_address hand an address from a command or a redirect to the channel. Results leave
 * through the listener's events, and quitting() is tested throughout the waits so that a stop
 * request ends them early. The init thread and start time are shared by the process and guarded by
 * g_process_mutex.
 */
#include "client/vesko_impl.h"

#include <curl/curl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/url.h"
#include "client/engine_core.h"
#include "client/events.h"
#include "client/peer_upkeep.h"
#include "engine/services/auth.h"
#include "client/cache_fetcher.h"
#include "engine/window/channel.h"
#include "engine/services/netenv.h"
#include "engine/services/upnp.h"
#include "engine/services/service_request.h"
#include "engine/services/broker.h"
#include "engine/loop/due.h"
#include "engine/loop/read_set.h"

std::atomic<int> client_stop_signal{0};

namespace {

// The thread that ran the last init (run works only on it) and the engine
// time at which the last init began.
std::mutex g_process_mutex;
std::thread::id g_init_thread;
uint32_t g_init_started = 0;
bool g_fetcher_started = false;

#ifndef VESKO_BUILD_TAG
#define VESKO_BUILD_TAG "0"
#endif

// Five redirects in a row are followed; the sixth ends as -110.
constexpr int kRedirectMax = 5;

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a sleep cut short by a signal resumes
    // for the rest instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string build_tag() {
    std::string tag = VESKO_BUILD_TAG;
    if (tag.empty()) return "0";
    // The end of a long tag is kept, not its start: "release-1234" gives "ase-1234".
    if (tag.size() > 8) tag = tag.substr(tag.size() - 8);
    return tag;
}

}  // namespace

CVeskoImpl::CVeskoImpl() = default;

CVeskoImpl::~CVeskoImpl() {
    if (engine) client_engine_destroy(engine);
    engine = nullptr;
    close_control_socket();
}

bool CVeskoImpl::quitting() const {
    return quit_requested.load() != 0 || client_stop_signal.load() != 0;
}

// The text belongs to the caller's temporary string, so a listener must copy what it wants to keep
// after the event returns.
void CVeskoImpl::emit(void (IVeskoListener::*event)(const char*), const std::string& json) {
    if (listener) (listener->*event)(json.c_str());
}

void CVeskoImpl::set_buffer_percent(int value) { buffer_percent = value > 100 ? 100 : value; }

void CVeskoImpl::set_access_item(int index, const std::string& hex) {
    if (index < 0 || index > 2) return;
    if (hex.size() > 16) return;  // does not fit 8 bytes
    // Zeros are added on the left to fill eight bytes, so a short value keeps its numeric place:
    // "1a2b" becomes twelve zeros and then 1a2b.
    std::string digits = std::string(16 - hex.size(), '0') + hex;
    hex_to_bytes(digits.c_str(), 16, access_items[index], 8);
}

namespace {
// The fixed build date of the start banner and of version().
constexpr const char kBuildDate[] = "Jun  2 2020";
}  // namespace

std::string CVeskoImpl::version() const {
    return "655." + time_yymmdd(static_cast<time_t>(time_from_build_date(kBuildDate)));
}

std::string CVeskoImpl::error_text(int code) {
    switch (code) {
    case 0: return "Success";
    case -100: return "Can not resolve DNS name";
    case -101: return "Can not bind the port";
    case -102: return "Can not access actm service";
    case -103: return "Network error";
    case -104: return "The channel is offline";
    case -105:
    case -205: return "Invalid username or password";
    case -106: return "Not enough memory";
    case -107: return "Can not sync time";
    case -108: return "Not enough peers";
    case -109: return "Not enough buffers";
    case -110: return "The channel is redirected";
    case -201: return "Can not access network";
    case -202: return "Invalid Authetication url";
    case -203: return "Service internal error";
    case -206: return "Incompatible verion, upgrade your software to continue";
    default: return "Unknow error";
    }
}

void CVeskoImpl::set_config(const std::string& key, const std::string& value) {
    if (key == "proxy") {
        proxy = value;
    } else if (key == "disable_log") {
        // Only the exact text "1" switches the flag on; "true" or "yes" switch it off.
        quiet = value == "1" ? 1 : 0;
    } else if (key == "doh_url") {
        service_set_doh_url(value);
    } else if (key == "host_resolve") {
        std::vector<std::string> pieces;
        text_tokenize(value, ':', pieces);
        // Two pieces set one override without clearing, three or more clear the list first and
        // then use only the first pair, and fewer just clear it.
        if (pieces.size() == 2) {
            service_set_host_override(pieces[0], pieces[1]);
        } else if (pieces.size() >= 3) {
            service_clear_host_overrides();
            service_set_host_override(pieces[0], pieces[1]);
        } else {
            service_clear_host_overrides();
        }
    } else if (key == "public_pport") {
        public_play = value == "1" ? 1 : 0;
    }
}

int CVeskoImpl::init(int flag) {
    // The quit flag is not cleared here: a stop that arrived before init
    // (a signal during start-up) still ends the engine.
    uint32_t t0 = clock_now();
    if (quiet) log_quiet.store(1);
    {
        std::lock_guard<std::mutex> lock(g_process_mutex);
        g_init_started = clock_now();
    }
    log_printf("V1", "[Initing]: vesko.655.281f68e1%s -- tech provider: %s -- %s\n",
               build_tag().c_str(), SETTINGS_PROVIDER_ADDRESS, kBuildDate);
    curl_global_init(CURL_GLOBAL_ALL);

    int auth = 0, auth_detail = 0, auth_tried = 0, qvcache = 0;
    int r = 0;
    if (engine == nullptr) {
        // With nothrow a failed allocation gives null and so ends as -106 like a failed create; in
        // both cases engine is null again and a later init can retry.
        engine = new (std::nothrow) CVeskoEngine();
        if (engine == nullptr || client_engine_create(engine, 2) != 0) {
            delete engine;
            engine = nullptr;
            r = -106;
        } else {
            engine->owner = this;
        }
    }
    if (r == 0) {
        enabled = flag != 0 ? 1 : 0;
        netenv_set_domain(time_suffix.empty() ? nullptr : time_suffix.c_str());
        if (cache_broker_flag == 0 && !cache_list_url.empty()) {
            CCacheFetcher* f = CCacheFetcher::instance();
            std::lock_guard<std::mutex> lock(g_process_mutex);
            // The fetcher lives for the whole process: its URL is set once.
            if (!g_fetcher_started) {
                f->set_broker_url(cache_list_url);
                g_fetcher_started = true;
            }
            // Started ahead of the login, so the fetch has that time as well; its answer is
            // collected further down.
            f->start();
        }
        r = open_control_socket();
    }
    if (r == 0) {
        if (!auth_url.empty() && !username.empty() && !password.empty()) {
            auth_tried = 1;
            // At most five attempts, with pauses of 1, 2, 3 and 4 seconds between them, slept in
            // 100 ms pieces so that a quit is noticed. Wrong credentials (-205) end the loop at
            // once, since repeating them cannot help. A failed login does not change r: the engine
            // still starts and on_inited carries the code.
            for (int k = 1; k <= 5 && !quitting(); k++) {
                PAUTH a;
                a.init();
                auth_assign_text(a.url, auth_url);
                a.set_username(username);
                a.set_password(password);
                auth = a.authenticate(0, 0);
                auth_detail = a.detail;
                if (auth == 0) {
                    memcpy(access_items[0], a.user_id, 8);
                    memcpy(access_items[1], a.peer_id, 8);
                    memcpy(access_items[2], a.session_key, 8);
                }
                a.release();
                if (auth == 0 || auth == -205 || k == 5) break;
                for (int s = 0; s < k * 10 && !quitting(); s++) sleep_ms(100);
            }
        }
        if (cache_broker_flag == 0 && !cache_list_url.empty()) {
            CCacheFetcher* f = CCacheFetcher::instance();
            // The value 1 means no answer yet; 0 or less ends the wait. The limit of 5000 ms runs
            // from t0, so login time counts: after a login of 6 seconds only one look is taken
            // before -183.
            for (int i = 0; i < 50 && !quitting(); i++) {
                qvcache = f->first_answer.load();
                if (qvcache < 1) break;
                if (static_cast<int32_t>(clock_now() - t0) > 5000) {
                    qvcache = -183;
                    break;
                }
                sleep_ms(100);
            }
            // No first answer within the wait.
            if (qvcache == 1) qvcache = -183;
        }
        uint32_t flags = 0;
        if (tcp_only) flags |= kEngineTcpOnly;
        if (nat_flag) flags |= kEngineSMode;
        if (cache_node_flag) flags |= kEngineCacheKind;
        if (cache_broker_flag) flags |= kEngineQvCache;
        r = client_engine_start(engine, "0.0.0.0", identity[0], identity[1], identity[2], flags);
        if (r >= 0) {
            // The engine's ids are read back after the start, so start_channel and a later init
            // use the ones really in force.
            memcpy(identity[0], engine->local->user_id, 8);
            memcpy(identity[1], engine->local->peer_id, 8);
            memcpy(identity[2], engine->local->session_key, 8);
            run_state = VESKO_STATE_READY;
        }
    }
    // Sent on failure as well, with the login, cache list and engine results side by side.
    emit(&IVeskoListener::on_inited, event_inited_text(auth, qvcache, r, auth_detail));
    if (auth_detail != 0)
        log_printf("V1", "[Inited]: %d %d %d %d\n", auth, qvcache, r, auth_detail);
    else
        log_printf("V1", "[Inited]: %d %d %d\n", auth, qvcache, r);
    std::lock_guard<std::mutex> lock(g_process_mutex);
    if (engine != nullptr && engine->local != nullptr) {
        engine->local->auth_attempts = static_cast<uint32_t>(auth_tried);
        engine->local->time_init = clock_now() - g_init_started;
    }
    g_init_thread = std::this_thread::get_id();
    g_init_started = clock_now();
    return r;
}

int CVeskoImpl::run() {
    if (run_state != VESKO_STATE_READY) return -1;
    {
        // run belongs to the thread that ran init; any other caller gets -1
        // and touches nothing.
        std::lock_guard<std::mutex> lock(g_process_mutex);
        if (g_init_thread != std::this_thread::get_id()) return -1;
    }
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    // Without this, writing to a connection the peer has closed would kill the process instead of
    // failing with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    int r = 0;
    int idle = 0;
    int redirects = 0;
    while (true) {
        bool leave = false;
        // Between channels the sources are polled in 50 ms steps, but only
        // while they have something (or the previous channel's report is
        // in flight): in between the loop sleeps in one wait on all of them.
        uint64_t last_step = clock_mono_ms();
        while (pending_address.empty()) {
            idle++;
            poll_step(0);
            clock_now();
            // The seventh idle step comes about 300 ms after the first, six periods of 50 ms
            // later; from then on every pass makes this call.
            if (idle >= 7) client_send_del_peer(engine->local);
            // Only mode 1 waits here for further commands; in other modes run leaves once no
            // address is pending.
            if (mode != 1 || quitting()) {
                leave = true;
                break;
            }
            if (!pending_address.empty()) break;
            const uint64_t since = clock_mono_ms() - last_step;
            if (since < 50) sleep_ms(static_cast<int>(50 - since));
            last_step = clock_mono_ms();
            if (idle < 7) continue;  // the steps before the report go on their period
            PREADSET set;
            PDUE due;
            gather_commands(&set, &due);
            set.add(loop_wake_fd());
            PLOCAL* local = engine->local;
            // A report without a transfer handle yet needs the next pass at once; one under way
            // adds its own timers and sockets to the wait.
            if (local->previous_channel_pending != 0 && local->dns_share != nullptr) {
                if (local->dns_share->easy == nullptr)
                    due.now("previous channel report");
                else
                    broker_request_due(local->dns_share, &due, &set);
            }
            // A quit that came after the test above would otherwise sit through the whole wait.
            if (quitting()) continue;
            const int wait = due.wait_ms(clock_now(), static_cast<uint32_t>(clock_mono_ms()));
            // The wake descriptor is emptied once it has fired, or the following waits would all
            // return at once.
            if (set.wait(wait) > 0 && set.readable(loop_wake_fd())) loop_wake_drain();
        }
        if (leave || quitting()) break;
        current_address = pending_address;
        // Emptied before the channel starts, so whatever is found here afterwards is new: a
        // redirect's target or the next start.
        pending_address.clear();
        run_state = VESKO_STATE_BUFFERING;
        requested_stop_code = 0;
        last_stop_detail = 0;
        r = start_channel();
        if (r == -111) {
            // A redirect plays its address next, but never in an endless
            // chain, and only an address a start command would accept.
            redirects++;
            if (redirects > kRedirectMax || !start_prefix_accepted(pending_address)) {
                pending_address.clear();
                r = -110;  // refused redirect
            }
        } else {
            redirects = 0;
        }
        // A redirect that will be followed is not a stop for the listener, so its event is left
        // out.
        if (listener != nullptr && (r != -111 || pending_address.empty())) {
            emit(&IVeskoListener::on_stop, event_stop_text(r, last_stop_detail));
            log_printf("V1", "[Stop]: %d\n", r);
        }
        cache_server.clear();
        buffer_percent = 0;
        last_error = r;
        run_state = r == 0 ? VESKO_STATE_READY : VESKO_STATE_FAILED;
        idle = 0;
    }
    upnp_remove_mapping(engine->local);
    client_engine_stop(engine->local);
    emit(&IVeskoListener::on_quit, event_quit_text(r));
    std::lock_guard<std::mutex> lock(queue_mutex);
    command_queue.clear();
    return r;
}

uint32_t CVeskoImpl::broker_https_mode(const std::string& decoded, uint8_t https_flag) {
    // The flag from the address wins over the scheme. Without it, https with a port gives
    // kBrokerHttpsOnPort, https alone kBrokerHttpsNoPort, and another scheme or an address that
    // does not parse gives 0.
    if (https_flag) return kBrokerHttpsNoPort;
    PURL url {};
    if (url_parse(decoded.c_str(), &url) != 0) return 0;
    uint32_t mode = 0;
    if (url.scheme != nullptr && strcasecmp(url.scheme, "https") == 0)
        mode = url.port > 0 ? kBrokerHttpsOnPort : kBrokerHttpsNoPort;
    url_free(&url);
    return mode;
}

int CVeskoImpl::start_channel() {
    std::string decoded;
    uint8_t use_items = 0, https = 0;
    int r = decode_address(current_address, decoded, use_items, https);
    if (r != 0) {
        current_address.clear();
        return r;
    }
    if (cache_broker_flag == 0 && !cache_list_url.empty() && cache_server.empty())
        cache_server = CCacheFetcher::instance()->find_cache(decoded);
    cache_server = client_complete_cache_server(cache_server);
    r = client_engine_bind(engine, "0.0.0.0", serv_port, play_port, out_conns, total_conns);
    if (r < 0) {
        current_address.clear();
        return r;
    }
    PCHANNEL* ch = &engine->local->channel;
    CVeskoIdentity id {};
    memcpy(id.user_id, identity[0], 8);
    memcpy(id.peer_id, identity[1], 8);
    memcpy(id.session_key, identity[2], 8);
    static const uint8_t zero[8] = {};
    // The three access items replace the engine's identity together, never singly: when the
    // address asks for them or this node has a cache role, and the peer id item is filled.
    if ((use_items || cache_node_flag || cache_broker_flag) && memcmp(access_items[1], zero, 8) != 0) {
        memcpy(id.user_id, access_items[0], 8);
        memcpy(id.peer_id, access_items[1], 8);
        memcpy(id.session_key, access_items[2], 8);
        ch->authenticated = 1;
    }
    ch->broker_https = broker_https_mode(decoded, https);
    r = client_session_start(engine, decoded.c_str(), id);
    // Copied out for the on_stop event; the early returns above leave the 0 that run stored.
    last_stop_detail = ch->stop_detail;
    current_address.clear();
    return r;
}
