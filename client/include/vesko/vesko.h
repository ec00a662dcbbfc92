// Public programming interface of the vesko client engine.
//
// A program that embeds the engine includes this header and links the
// vesko_client library (with the engine, transport and base libraries behind
// it). It needs nothing else from the source tree.
//
// Calling order: construct a CVesko; call the setters and set_listener; init();
// run() on the same thread that called init(). start(), start_with_code(),
// stop(), stop_default() and quit() may be called from any thread at any time
// after construction: they only queue a command line or set a flag that run()
// reads. Destroy the object after run() has returned.
#ifndef VESKO_PUBLIC_VESKO_H
#define VESKO_PUBLIC_VESKO_H

#include <string>

// Result of CVesko::start and CVesko::start_with_code when the address or the
// code holds a blank or a control character (it could smuggle further words or
// commands into the queued command line); nothing is queued then.
#define VESKO_ERR_COMMAND_TEXT (-131)

// Receiver of the engine's six events. Each operation gets one compact JSON
// object (no blanks, no line breaks, members in a fixed order, every value a
// string). The text is valid only during the call: copy what you keep. The
// events are called on the thread that runs init() and run().
class IVeskoListener {
public:
    virtual void on_inited(const char* json) = 0;    // {"auth","qvcache","veskocore"[,"extra_errno"]}
    virtual void on_start(const char* json) = 0;     // {"address","qvcache","peers"}
    virtual void on_prepared(const char* json) = 0;  // {"http"} and later {"hls"}
    virtual void on_info(const char* json) = 0;      // once a second while a channel runs
    virtual void on_stop(const char* json) = 0;      // {"errno"[,"extra_errno"]}
    virtual void on_quit(const char* json) = 0;      // {"errno"}
    virtual ~IVeskoListener() = default;
};

class CVeskoImpl;

class CVesko {
public:
    CVesko();
    ~CVesko();
    CVesko(const CVesko&) = delete;
    CVesko& operator=(const CVesko&) = delete;

    int init_default();
    int run();
    int start(const std::string& address);
    int start_with_code(const std::string& address, const std::string& code);
    int stop_default();
    int quit();
    void set_listener(IVeskoListener* listener);
    std::string version();
    void set_auth_url(const std::string& url);
    std::string auth_url();
    void set_username(const std::string& name);
    std::string username();
    void set_password(const std::string& password);
    std::string password();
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
    void set_quiet_flag(int on);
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
    void set_mode(int mode);
    int mode();
    void set_control_path(const std::string& path);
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
