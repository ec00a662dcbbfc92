// The programming interface: options, configuration, texts, and a whole
// init/run life on its own thread driven through the interface and the
// control socket, with the listener's events checked exactly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "client/address_fixture.h"
#include "client/engine_core.h"
#include "client/include/vesko/vesko.h"
#include "client/vesko_impl.h"
#include "engine/window/channel.h"
#include "engine/services/service_request.h"
#include "support/fake_broker_process.h"

namespace {

// Drives the public interface from the caller's side and checks what comes back through return
// values, getters, listener events and the control socket. The threaded tests run init and run on
// a second thread, since run refuses any other caller, while the test thread sends commands and
// polls the state. Listener callbacks are stored as "name json" strings under a mutex, so a test
// can wait for a number of events and later compare the whole sequence. Engine fields are read
// after the engine thread has been joined.
class Recorder : public IVeskoListener {
public:
    void on_inited(const char* j) override { add("inited", j); }
    void on_start(const char* j) override { add("start", j); }
    void on_prepared(const char* j) override { add("prepared", j); }
    void on_info(const char* j) override { add("info", j); }
    void on_stop(const char* j) override { add("stop", j); }
    void on_quit(const char* j) override { add("quit", j); }

    // Returns a copy made under the lock, so the caller can compare it while further callbacks
    // still arrive.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(m);
        return list;
    }
    // The predicate is tested before the first sleep, so events that came earlier count too. More
    // than n events also satisfy it; an exact sequence has to be checked with events(). False
    // means ten seconds passed without enough events.
    bool wait_count(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return list.size() >= n; });
    }

private:
    // Runs on whichever thread delivers the event. The text must be a terminated string and not
    // null, because it is appended as a C string.
    void add(const char* name, const char* json) {
        std::lock_guard<std::mutex> l(m);
        list.push_back(std::string(name) + " " + json);
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> list;
};

// Uses one connection for each question and takes the peer's close as the end of the answer. A
// failed connect gives a marker that equals no reply wanted here, so ask_until just tries again,
// for example while init has not yet created the socket.
std::string ask(const std::string& path, const std::string& text) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    // A path longer than sun_path would be cut, though still terminated; the short names under
    // /tmp fit.
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return "<no connect>";
    }
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[128];
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        // The three seconds start anew with each wait: they bound a silent gap, not the whole
        // exchange.
        if (poll(&p, 1, 3000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's orderly close; an error ends the reply as well, and what was gathered
        // so far is returned.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Asks until the answer is the wanted one (the engine reads the socket
// between its own steps).
bool ask_until(const std::string& path, const std::string& text, const std::string& want) {
    // The pauses alone add up to about five seconds. The text is sent again in every round until
    // the answer matches, so a command with effects must bear being repeated.
    for (int i = 0; i < 100; i++) {
        if (ask(path, text) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string temp_dir() {
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vesko-api-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

// The listener's table in its documented slot order: the six events, then
// the complete and the deleting destructor (a program built against the
// header calls through these slots).
TEST(Api, ListenerSlotsKeepTheirOrder) {
    // Writes through pointers to variables outside the object, because the object is already freed
    // when the destroyed flag is checked.
    struct Probe : IVeskoListener {
        std::string* calls;
        bool* destroyed;
        Probe(std::string* c, bool* d) : calls(c), destroyed(d) {}
        ~Probe() override { *destroyed = true; }
        void on_inited(const char* j) override { *calls += std::string("inited:") + j + " "; }
        void on_start(const char* j) override { *calls += std::string("start:") + j + " "; }
        void on_prepared(const char* j) override { *calls += std::string("prepared:") + j + " "; }
        void on_info(const char* j) override { *calls += std::string("info:") + j + " "; }
        void on_stop(const char* j) override { *calls += std::string("stop:") + j + " "; }
        void on_quit(const char* j) override { *calls += std::string("quit:") + j + " "; }
    };
    using Event = void (*)(IVeskoListener*, const char*);
    using Destroy = void (*)(IVeskoListener*);
    std::string calls;
    bool destroyed = false;
    IVeskoListener* listener = new Probe(&calls, &destroyed);
    // In the C++ ABI used on Linux the first word of such an object points to its function table,
    // and the object is passed as an ordinary first argument. That is what lets plain function
    // pointers call the slots.
    void* const* table = *reinterpret_cast<void* const* const*>(listener);
    const char* texts[] = {"0", "1", "2", "3", "4", "5"};
    // Each slot gets its own number as text, so exchanged slots show at once: with 1 and 2 swapped
    // the result would hold "prepared:1 start:2".
    for (int slot = 0; slot < 6; slot++) reinterpret_cast<Event>(table[slot])(listener, texts[slot]);
    EXPECT_EQ(calls, "inited:0 start:1 prepared:2 info:3 stop:4 quit:5 ");
    // Slot 6 would run the destructor but keep the memory. After slot 7 the listener must be
    // neither used nor deleted.
    reinterpret_cast<Destroy>(table[7])(listener);  // deleting destructor: frees it too
    EXPECT_TRUE(destroyed);
}

TEST(Api, OptionsAndDefaults) {
    CVesko v;
    EXPECT_EQ(v.play_port(), 8902);
    EXPECT_EQ(v.serv_port(), 0);
    EXPECT_EQ(v.out_conns(), 25);
    EXPECT_EQ(v.total_conns(), 50);
    EXPECT_EQ(v.cache_bandwidth(), 80);
    EXPECT_EQ(v.cache_qc(), 80);
    EXPECT_EQ(v.cache_timeout(), 30);
    EXPECT_EQ(v.mode(), 1);
    EXPECT_EQ(v.name(), "CVesko");
    EXPECT_EQ(v.cache_mode(), 0);
    // 3 is not taken as a mode, so the 0 from before stays.
    v.set_cache_mode(3);
    EXPECT_EQ(v.cache_mode(), 0);
    v.set_cache_mode(1);
    v.set_cache_mode(2);
    EXPECT_EQ(v.cache_mode(), 1);  // a set flag stays set
    // The setter cuts to 16 bits instead of refusing: 70000 is 65536 + 4464, so 4464 remains. The
    // command line refuses such a number.
    v.set_play_port(70000);
    EXPECT_EQ(v.play_port(), 70000 & 0xffff);
    // Numbers out of range are replaced, not refused: -1 reads back as 0 and 100000 as 200.
    v.set_out_conns(-1);
    v.set_total_conns(100000);
    EXPECT_EQ(v.out_conns(), 0);  // keeps the engine's default
    EXPECT_EQ(v.total_conns(), 200);

    // Items are hexadecimal and aligned to the right in eight bytes: "abc" becomes six zero bytes,
    // then 0a bc. Sixteen digits fill the item exactly; seventeen leave it all zero.
    v.set_access_item1("abc");
    v.set_access_item2("0123456789ABCDEF");
    v.set_access_item3("0123456789abcdef0");  // too long: not used
    const uint8_t want1[8] = {0, 0, 0, 0, 0, 0, 0x0a, 0xbc};
    const uint8_t want2[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const uint8_t zero[8] = {};
    EXPECT_EQ(memcmp(v.impl()->access_items[0], want1, 8), 0);
    EXPECT_EQ(memcmp(v.impl()->access_items[1], want2, 8), 0);
    EXPECT_EQ(memcmp(v.impl()->access_items[2], zero, 8), 0);

    v.set_address("vskp://a/1");
    EXPECT_EQ(v.address(), "");  // the playing channel's address, not the pending one

    // The build date of the start banner, not the compiler's.
    EXPECT_EQ(v.version(), "655.200602");
}

// Two numbers may share a text, as -105 and -205 do, and a number without an entry, such as 12345,
// gets the same text as -111.
TEST(Api, ErrorTexts) {
    CVesko v;
    EXPECT_EQ(v.error_text(0), "Success");
    EXPECT_EQ(v.error_text(-104), "The channel is offline");
    EXPECT_EQ(v.error_text(-105), v.error_text(-205));
    EXPECT_EQ(v.error_text(-205), "Invalid username or password");
    EXPECT_EQ(v.error_text(-110), "The channel is redirected");
    EXPECT_EQ(v.error_text(-111), "Unknow error");
    EXPECT_EQ(v.error_text(-202), "Invalid Authetication url");
    EXPECT_EQ(v.error_text(-206), "Incompatible verion, upgrade your software to continue");
    EXPECT_EQ(v.error_text(12345), "Unknow error");
}

// The host overrides and doh_url are globals behind service_settings_mutex, while the proxy and
// the log flag belong to the object. The order of the calls leaves both globals empty at the end,
// so nothing is carried into later tests of the process.
TEST(Api, Configuration) {
    CVesko v;
    // The return value is copied before the guard releases the mutex, so the comparison needs no
    // lock.
    auto overrides = [] {
        std::lock_guard<std::mutex> l(service_settings_mutex);
        return host_overrides;
    };
    v.set_config("host_resolve", "");
    EXPECT_TRUE(overrides().empty());
    v.set_config("host_resolve", "a:1.2.3.4");
    v.set_config("host_resolve", "b:5.6.7.8");
    v.set_config("host_resolve", "a:9.9.9.9");
    EXPECT_EQ(overrides(), (std::map<std::string, std::string>{{"a", "9.9.9.9"}, {"b", "5.6.7.8"}}));
    // A second colon changes the effect: a and b are discarded and c alone remains, without the
    // ":x" part.
    v.set_config("host_resolve", "c:1.1.1.1:x");
    EXPECT_EQ(overrides(), (std::map<std::string, std::string>{{"c", "1.1.1.1"}}));
    v.set_config("host_resolve", "nocolon");
    EXPECT_TRUE(overrides().empty());

    v.set_config("doh_url", "https://doh.vesko.invalid/q");
    {
        std::lock_guard<std::mutex> l(service_settings_mutex);
        EXPECT_EQ(doh_url, "https://doh.vesko.invalid/q");
    }
    // A plain http address is not merely ignored; it also clears the https one set before.
    v.set_config("doh_url", "http://plain.invalid/q");
    {
        std::lock_guard<std::mutex> l(service_settings_mutex);
        EXPECT_EQ(doh_url, "");
    }
    v.set_config("proxy", "http://127.0.0.1:3128");
    EXPECT_EQ(v.impl()->proxy, "http://127.0.0.1:3128");
    v.set_config("disable_log", "1");
    EXPECT_EQ(v.impl()->quiet, 1);
    // "yes" does not count as on, and it even switches off the flag that "1" had set.
    v.set_config("disable_log", "yes");
    EXPECT_EQ(v.impl()->quiet, 0);
    v.set_config("public_pport", "1");
    EXPECT_EQ(v.public_play(), 1);
    v.set_config("public_pport", "0");
    EXPECT_EQ(v.public_play(), 0);
    // An unknown name has no effect to compare; the call only has to return.
    v.set_config("unknown", "1");
}

// Plays two channels in one run: the first reaches buffering and is stopped with code 5, the
// second has an address that cannot be decoded. Run's result and the quit event both carry the
// last channel's error, -130, although the first one ended with 0.
TEST(Api, WholeLifeThroughTheInterface) {
    std::string dir = temp_dir();
    std::string path = dir + "/ctl.sock";
    CVesko v;
    Recorder rec;
    v.set_listener(&rec);
    v.set_mode(1);
    // Has to be set before the engine thread starts, since init opens the socket at this path.
    v.set_control_path(path);
    v.set_serv_port(4567);
    v.set_tcp_only(1);
    v.set_nat_flag(1);
    v.set_access_item1("1122");
    v.set_access_item2("00000000deadbeef");
    v.set_access_item3("0102030405060708");

    std::mutex m;
    std::condition_variable cv;
    bool inited = false;
    // 99 is a result neither call is expected to give, so a call that never ran cannot pass for a
    // success.
    int init_r = 99, run_r = 99;
    std::thread engine([&] {
        // Written without the lock, but before the flag is set under it; the test thread reads
        // init_r only after seeing the flag. run_r has no such signal and is read only after the
        // join.
        init_r = v.init_default();
        {
            std::lock_guard<std::mutex> l(m);
            inited = true;
        }
        cv.notify_all();
        run_r = v.run();
    });
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return inited; }));
    }
    ASSERT_EQ(init_r, 0);
    // run belongs to the thread that ran init.
    EXPECT_EQ(v.run(), -1);

    ASSERT_TRUE(ask_until(path, "state\n", "ready\n"));
    // A product-scheme address made by an independent issuer, with the access
    // items as identity, naming a broker that lets the channel play until it
    // is stopped.
    FakeBroker broker({"--result=new_peer:0", "--auth-key=00000000deadbeef:0102030405060708"});
    ASSERT_TRUE(broker.ok());
    // The host, port, channel 1234 and token written here are looked for in the engine at the end.
    // The mixed-case token digits must decode to 00 11 22 33 aa bb cc dd.
    std::string address = fixture::make_address(
        "vskp://127.0.0.1:" + std::to_string(broker.port()) + "/1234/token=00112233AABBccdd", 0x01,
        SETTINGS_ADDRESS_KEY_POSITIONS);
    // Zero means the command was queued, not that the channel plays, so the state has to be polled
    // afterwards. The unusable address further down gets a 0 here too.
    ASSERT_EQ(v.start(address), 0);
    ASSERT_TRUE(ask_until(path, "state\n", "buffering 0\n"));
    EXPECT_EQ(ask(path, "buffer\n"), "0\n");
    ASSERT_EQ(v.stop(5), 0);
    ASSERT_TRUE(ask_until(path, "state\n", "ready\n"));
    // The two events are inited and the first channel's stop; both must be recorded before the
    // next channel starts.
    ASSERT_TRUE(rec.wait_count(2));

    // A channel address that cannot be used fails the channel with -130.
    ASSERT_EQ(v.start("vesko://notbase58"), 0);
    ASSERT_TRUE(ask_until(path, "state\n", "failed -130\n"));
    ASSERT_TRUE(rec.wait_count(3));

    v.quit();
    engine.join();
    EXPECT_EQ(run_r, -130);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{
                                "inited {\"auth\":\"0\",\"qvcache\":\"0\",\"veskocore\":\"0\"}",
                                "stop {\"errno\":\"0\"}",
                                "stop {\"errno\":\"-130\"}",
                                "quit {\"errno\":\"-130\"}",
                            }));

    // The engine object is still there after run has returned. The failed second start left the
    // first channel's values in place, which is why 1234 and its token are found below.
    PLOCAL* local = v.impl()->engine->local;
    EXPECT_EQ(local->channel.stop_code_copy, 5);  // the stop code reached the channel
    EXPECT_EQ(local->channel_ids, 1234u);
    const uint8_t token[8] = {0x00, 0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc, 0xdd};
    EXPECT_EQ(memcmp(local->access_token, token, 8), 0);
    EXPECT_EQ(local->local_port, 4567);  // the given peer port wins over discovery
    EXPECT_STREQ(local->channel.broker_host, "127.0.0.1");
    // The port is kept in network byte order and must be converted before comparing.
    EXPECT_EQ(ntohs(local->channel.broker_port), broker.port());
    EXPECT_EQ(local->channel.channel_id, 1234u);
    EXPECT_EQ(local->channel.broker_https, 0u);  // the HTTPS flag is covered by the decoder table
    EXPECT_EQ(local->channel.authenticated, 1u);
    const uint8_t item2[8] = {0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(memcmp(local->peer_id, item2, 8), 0);  // the channel played as the access items
    EXPECT_EQ(local->flags & (kEngineSMode | kEngineTcpOnly), kEngineSMode | kEngineTcpOnly);
    EXPECT_EQ(local->nat_type & 0x0f, 0x04u);  // -S applied, -T not
    const uint8_t user[2] = {0x10, 0x01};
    EXPECT_EQ(memcmp(v.impl()->identity[0], user, 2), 0);  // the core's own identity
    EXPECT_EQ(v.impl()->identity[1][2] & 0x80, 0);
    // Only an empty folder can be removed, so this works once the socket file is gone.
    rmdir(dir.c_str());
}

// With flag 0 init itself succeeds and the control socket answers, but the started channel fails
// with -120. This life is driven through the socket alone, quit included.
TEST(Api, InitFlagZeroRefusesChannels) {
    std::string dir = temp_dir();
    std::string path = dir + "/ctl.sock";
    CVesko v;
    Recorder rec;
    v.set_listener(&rec);
    v.set_control_path(path);
    int run_r = 99;
    std::thread engine([&] {
        if (v.init(0) == 0) run_r = v.run();
    });
    ASSERT_TRUE(ask_until(path, "state\n", "ready\n"));
    // "OK" acknowledges the command only; the refusal shows in the state that follows.
    ASSERT_TRUE(ask_until(path, "start vskp://127.0.0.1:3912/1\n", "OK\n"));
    ASSERT_TRUE(ask_until(path, "state\n", "failed -120\n"));
    EXPECT_EQ(ask(path, "quit\n"), "OK\n");
    engine.join();
    EXPECT_EQ(run_r, -120);
    std::vector<std::string> ev = rec.events();
    // Must hold before the entries are indexed, hence an assertion that ends the test.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1], "stop {\"errno\":\"-120\"}");
    EXPECT_EQ(ev[2], "quit {\"errno\":\"-120\"}");
    rmdir(dir.c_str());
}

// The folder "missing" is never created, so the socket cannot be made. The error is both returned
// and put into the inited event; run then refuses with -1 and sends no quit event.
TEST(Api, FailedControlSocketFailsInit) {
    std::string dir = temp_dir();
    CVesko v;
    Recorder rec;
    v.set_listener(&rec);
    v.set_control_path(dir + "/missing/ctl.sock");
    EXPECT_EQ(v.init(1), -302);
    EXPECT_EQ(v.run(), -1);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{
                                "inited {\"auth\":\"0\",\"qvcache\":\"0\",\"veskocore\":\"-302\"}"}));
    rmdir(dir.c_str());
}

// Mode 0 plays a single address set beforehand, so init and run can be called in turn on the
// test's own thread.
TEST(Api, NoListenerNoEventsAndQuitBeforeRunEndsAtOnce) {
    CVesko v;
    v.set_mode(0);
    v.set_address("vskp://127.0.0.1:3912/1");
    ASSERT_EQ(v.init(1), 0);
    v.quit();  // a quit that came before run: the channel is not played
    EXPECT_EQ(v.run(), 0);
    // Still zero: the pending address never reached the engine.
    EXPECT_EQ(v.impl()->engine->local->channel_ids, 0u);

    // Without a listener a channel that ends prints no "[Stop]" line.
    CVesko w;
    w.set_mode(0);
    w.set_address("vskp://127.0.0.1:3912/1");
    // Capturing starts before init, which prints the "[Inited]" line, and ends before the checks,
    // so that their own messages are not swallowed.
    testing::internal::CaptureStdout();
    int init_r = w.init(0);
    int run_r = w.run();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(init_r, 0);
    EXPECT_EQ(run_r, -120);
    EXPECT_NE(out.find("[Inited]: 0 0 0\n"), std::string::npos);
    EXPECT_EQ(out.find("[Stop]"), std::string::npos);
}

}  // namespace
