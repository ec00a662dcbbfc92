// CVeskoImpl: the object behind CVesko. It holds every option of the client
// engine, its state, the listener, the command queue and the engine object.
// init() prepares the process and the engine core; run() takes commands and
// plays one channel after the other on the calling thread.
#ifndef VESKO_CLIENT_VESKO_IMPL_H
#define VESKO_CLIENT_VESKO_IMPL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "client/include/vesko/vesko.h"

struct CVeskoEngine;

// Run states, by value; their names are what the "state" command answers.
enum : int {
    VESKO_STATE_INITING = 0,
    VESKO_STATE_READY = 1,
    VESKO_STATE_BUFFERING = 2,
    VESKO_STATE_FAILED = 3,
};

// Limits of the control socket's client handling: at most this many
// connections wait for their command at once (a new one closes the one idle
// longest), one that has sent nothing for this long is closed, and a command
// line (its "\n" included) may be at most this long.
constexpr int kControlClientMax = 16;
constexpr uint32_t kControlClientIdleMs = 2000;
constexpr size_t kControlLineMax = 255;

// One accepted control connection: when it last sent something (clock_mono_ms,
// low 32 bits) and the part of its line received so far.
struct CControlClient {
    uint32_t last_active = 0;
    std::string pending;
};

struct PREADSET;
struct PDUE;

class CVeskoImpl {
public:
    CVeskoImpl();
    ~CVeskoImpl();
    CVeskoImpl(const CVeskoImpl&) = delete;
    CVeskoImpl& operator=(const CVeskoImpl&) = delete;

    int init(int flag);
    int run();
    int start_channel();
    void set_buffer_percent(int value);
    void quit();
    std::string version() const;
    std::string name() const { return "CVesko"; }
    static std::string error_text(int code);
    void set_config(const std::string& key, const std::string& value);

    // Command queue (any thread).
    int queue_start(const std::string& text);
    int queue_stop(int code);
    int stop_default() { return queue_stop(0); }

    // Command intake (engine thread).
    int open_control_socket();
    void close_control_socket();
    int poll_step(int ms);
    int poll_stdin();
    int poll_control_socket(int ms);
    int run_queued_commands();
    int handle_command(const std::string& text, int reply_fd);
    // The command sources join a wait set: standard input until its end,
    // the control socket unless it rests, and its clients (the caller adds
    // the wake descriptor that the queue and quit write). When the intake has timed
    // work (a line read already, a queued command, a client's idle close, a
    // rest that ends) it is reported in due.
    void gather_commands(PREADSET* set, PDUE* due);
    // True when a source gathered by gather_commands has something, or a
    // command waits in the queue or as a line read already.
    bool commands_waiting(const PREADSET& set);

    // Channel address decoding: 0, or -130 for an address that cannot be used.
    static int decode_address(const std::string& address, std::string& decoded,
                              uint8_t& use_items, uint8_t& https);

    // How a channel reaches its broker (PCHANNEL::broker_https) from the
    // decoded address and the address's HTTPS flag: an "https://" address is
    // reached over HTTPS too, on the port it names.
    static uint32_t broker_https_mode(const std::string& decoded, uint8_t https_flag);

    // The two accepted prefixes of a start command.
    static bool start_prefix_accepted(const std::string& address);

    // Quit flag: set by quit(), the quit command, or a stop signal of the
    // program (client_on_signal); read by the engine thread.
    bool quitting() const;

    void set_access_item(int index, const std::string& hex);

    // Hands one event text to the listener, when one is set (engine thread).
    void emit(void (IVeskoListener::*event)(const char*), const std::string& json);

    // ---- options ----
    uint8_t tcp_only = 0;
    uint8_t nat_flag = 0;
    uint8_t cache_node_flag = 0;
    uint8_t cache_broker_flag = 0;
    uint8_t public_play = 0;
    uint8_t quiet = 0;
    std::string proxy;
    uint32_t out_conns = 25;
    uint32_t total_conns = 50;
    std::string username, password, auth_url;
    std::string time_suffix;
    std::string current_address;
    std::string pending_address;
    std::string cache_server;
    std::string code;
    // The -k server and -c code of the command line (the setters): every
    // command of "init" mode starts from these, its own words override them.
    std::string default_cache_server;
    std::string default_code;
    std::string cache_list_url;
    std::string cache_interface;
    int cache_bandwidth = 80;
    int cache_qc = 80;
    int cache_timeout = 30;
    uint16_t play_port = 8902;
    uint16_t serv_port = 0;
    std::string control_path;
    int control_fd = -1;
    // Accepted control connections, by descriptor (ascending order).
    std::map<int, CControlClient> control_clients;
    uint32_t mode = 1;

    // ---- state ----
    int run_state = VESKO_STATE_INITING;
    int buffer_percent = 0;
    int last_error = 0;
    int requested_stop_code = 0;
    IVeskoListener* listener = nullptr;
    std::atomic<int> quit_requested{0};
    uint8_t access_items[3][8] = {};
    CVeskoEngine* engine = nullptr;
    uint8_t identity[3][8] = {};
    std::string command_queue;
    std::mutex queue_mutex;
    uint8_t enabled = 1;
    // Failure detail of the last channel, for on_stop's "extra_errno".
    int last_stop_detail = 0;

private:
    void close_control_client(int fd);
    void accept_control_clients();

    // Identity of the control socket file we bound, so that only that file is
    // removed at the end.
    uint64_t control_dev_ = 0;
    uint64_t control_ino_ = 0;
    bool control_bound_ = false;
};

// Process-wide values of the client.
// The stop flag that the program's signal handler raises; every CVeskoImpl of
// the process reads it as its quit flag. Lock-free, so a handler may store it.
extern std::atomic<int> client_stop_signal;
static_assert(std::atomic<int>::is_always_lock_free);

#endif
