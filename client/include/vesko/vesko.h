// Public programming interface of the vesko client engine.
//
// A program that embeds the engine includes this header and links libvesko
// ("pkg-config --cflags --libs vesko" after make install), or, inside this
// source tree, the vesko_client library with the engine, transport and base
// libraries behind it. It needs nothing else from the source tree.
//
// What the library does to the process that hosts it:
//  - One engine per process: the network environment, the engine clock, the
//    UPnP mapping, the DNS cache and the cache-list fetcher are process-wide,
//    so only one CVesko may be initialised and run at a time.
//  - init() calls curl_global_init, seeds rand(), and may start threads of
//    its own (the cache-list fetcher, a reachability probe that ends by
//    itself); with set_quiet_flag it silences the library's log for the
//    rest of the process. The status lines go to standard output.
//  - The default mode is "init" mode (set_mode(1)): run() then reads command
//    lines from standard input (file descriptor 0) as well as from the
//    interface; call set_mode(0) before init() to leave standard input alone.
//  - run() sets SIGHUP, SIGQUIT and SIGPIPE to be ignored and leaves them so.
//    SIGINT and SIGTERM stay the host's: call quit() to end the engine.
//  - A control socket (set_control_path, "init" mode only) is a unix socket
//    file created with mode 0600 that only the process's own user may use; a
//    socket of that user already at the path is replaced, any other file
//    makes init() fail; the file is removed when the CVesko is destroyed.
//
// Calling order: construct a CVesko; call the setters and set_listener; init();
// run() on the same thread that called init(). start(), start_with_code(),
// stop(), stop_default() and quit() may be called from any thread at any time
// after construction: they only queue a command line or set a flag that run()
// reads. Destroy the object after run() has returned.
#ifndef VESKO_PUBLIC_VESKO_H
#define VESKO_PUBLIC_VESKO_H

#include <string>

// The library exports exactly the two classes below (their operations, and
// the listener's vtable and type information).
#define VESKO_API __attribute__((visibility("default")))

// Result of CVesko::start and CVesko::start_with_code when the address or the
// code holds a blank or a control character (it could smuggle further words or
// commands into the queued command line); nothing is queued then.
#define VESKO_ERR_COMMAND_TEXT (-131)

// Receiver of the engine's six events. Each operation gets one compact JSON
// object (no blanks, no line breaks, members in a fixed order, every value a
// string). The text is valid only during the call: copy what you keep. The
// events are called on the thread that runs init() and run().
class VESKO_API IVeskoListener {
public:
    virtual void on_inited(const char* json) = 0;    // {"auth","qvcache","veskocore"[,"extra_errno"]}
    virtual void on_start(const char* json) = 0;     // {"address","qvcache","peers"}
    virtual void on_prepared(const char* json) = 0;  // {"http"} and later {"hls"}
    virtual void on_info(const char* json) = 0;      // once a second while a channel runs
    virtual void on_stop(const char* json) = 0;      // {"errno"[,"extra_errno"]}
    virtual void on_quit(const char* json) = 0;      // {"errno"}
    // Defined in the library: its key function, so that the vtable and the
    // type information live in libvesko whatever the build type.
    virtual ~IVeskoListener();
};

class CVeskoImpl;

class VESKO_API CVesko {
public:
    CVesko();
    ~CVesko();  // closes and removes the control socket; call after run() returned
    CVesko(const CVesko&) = delete;
    CVesko& operator=(const CVesko&) = delete;

    int init_default();  // init(1)
    // Plays channels on the calling thread (the one that called init) until
    // quit: reads standard input in "init" mode and ignores SIGHUP, SIGQUIT
    // and SIGPIPE from then on (see above).
    int run();
    int start(const std::string& address);  // any thread: queues "start <address>"
    int start_with_code(const std::string& address, const std::string& code);
    int stop_default();
    int quit();  // any thread: ends the channel and run()
    void set_listener(IVeskoListener* listener);  // not owned; events come on run()'s thread
    std::string version();
    void set_auth_url(const std::string& url);
    std::string auth_url();
    void set_username(const std::string& name);
    std::string username();
    void set_password(const std::string& password);
    std::string password();
    // Initialises the process-wide engine (one per process): curl_global_init,
    // the network environment, the control socket (mode 0600), threads of its
    // own. 0 on success.
    int init(int flag);
    int stop(int code);
    void set_play_port(int port);
    int play_port();
    void set_serv_port(int port);
    int serv_port();
    void set_tcp_only(int on);
    int tcp_only();
    void set_nat_flag(int on);
    int nat_flag();
    void set_quiet_flag(int on);  // init then silences the library's log for the whole process
    void set_public_play(int on);
    int public_play();
    void set_cache_mode(int type);
    int cache_mode();
    void set_cache_server(const std::string& server);
    void set_cache_broker_url(const std::string& url);
    std::string cache_broker_url();
    void set_cache_interface(const std::string& name);
    std::string cache_interface();
    void set_cache_bandwidth(int value);
    int cache_bandwidth();
    void set_cache_qc(int value);
    int cache_qc();
    void set_cache_timeout(int seconds);
    int cache_timeout();
    void set_out_conns(int n);
    int out_conns();
    void set_total_conns(int n);
    int total_conns();
    void set_access_item1(const std::string& hex);
    void set_access_item2(const std::string& hex);
    void set_access_item3(const std::string& hex);
    void set_code(const std::string& code);
    void set_time_suffix(const std::string& suffix);
    std::string time_suffix();
    void set_address(const std::string& address);
    std::string address();
    void set_mode(int mode);  // 1 "init" mode (default: run() reads standard input), 0 one channel
    int mode();
    void set_control_path(const std::string& path);  // "init" mode: a unix socket file, mode 0600
    std::string control_path();
    std::string name();
    std::string error_text(int code);
    void set_config(const std::string& key, const std::string& value);

    // The implementation object (for the program's own front end).
    CVeskoImpl* impl() { return impl_; }

private:
    CVeskoImpl* impl_;
};

#endif
