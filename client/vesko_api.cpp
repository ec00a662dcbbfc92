// CVesko: every operation forwards to its CVeskoImpl.
#include "client/include/vesko/vesko.h"
#include "client/vesko_impl.h"

IVeskoListener::~IVeskoListener() = default;

// impl_ is created here and deleted in the destructor, so the forwarding methods use it without a
// null test.
CVesko::CVesko() : impl_(new CVeskoImpl()) {}
CVesko::~CVesko() { delete impl_; }

int CVesko::init_default() { return impl_->init(1); }
int CVesko::run() { return impl_->run(); }
// A word of a queued command line: a blank or a control character in it would
// split it into further words or commands.
static bool command_word_clean(const std::string& word) {
    // Bytes are compared unsigned: where char is signed, a UTF-8 byte such as 0xC3 would read as
    // -61 and count as a control character.
    for (unsigned char c : word)
        if (c <= 0x20 || c == 0x7f) return false;
    // An empty word gets here too and is accepted.
    return true;
}

int CVesko::start(const std::string& address) {
    // The test comes before queueing, so a refused address leaves nothing behind in the command
    // queue.
    if (!command_word_clean(address)) return VESKO_ERR_COMMAND_TEXT;
    return impl_->queue_start(address);
}

int CVesko::start_with_code(const std::string& address, const std::string& code) {
    // The cut comes before the test, so only the first four characters are judged and sent: "abcd
    // ef" passes as "abcd".
    std::string short_code = code.substr(0, 4);
    if (!command_word_clean(address) || !command_word_clean(short_code))
        return VESKO_ERR_COMMAND_TEXT;
    // The parser takes the empty word between the two blanks as the argument
    // until the address replaces it.
    return impl_->queue_start(" -c " + short_code + " " + address);
}

int CVesko::stop_default() { return impl_->queue_stop(0); }
int CVesko::quit() {
    impl_->quit();
    return 0;
}
// The pointer is stored as it is, so the listener must outlive the calls to init and run that
// report through it; null turns the events off.
void CVesko::set_listener(IVeskoListener* listener) { impl_->listener = listener; }
std::string CVesko::version() { return impl_->version(); }
void CVesko::set_auth_url(const std::string& url) { impl_->auth_url = url; }
std::string CVesko::auth_url() { return impl_->auth_url; }
void CVesko::set_username(const std::string& name) { impl_->username = name; }
std::string CVesko::username() { return impl_->username; }
void CVesko::set_password(const std::string& password) { impl_->password = password; }
std::string CVesko::password() { return impl_->password; }
int CVesko::init(int flag) { return impl_->init(flag); }
int CVesko::stop(int code) { return impl_->queue_stop(code); }
// Ports are kept in 16 bits, so callers must stay within 0 to 65535: 70000 would be stored as
// 4464.
void CVesko::set_play_port(int port) { impl_->play_port = static_cast<uint16_t>(port); }
int CVesko::play_port() { return impl_->play_port; }
void CVesko::set_serv_port(int port) { impl_->serv_port = static_cast<uint16_t>(port); }
int CVesko::serv_port() { return impl_->serv_port; }
void CVesko::set_tcp_only(int on) { impl_->tcp_only = static_cast<uint8_t>(on); }
int CVesko::tcp_only() { return impl_->tcp_only; }
void CVesko::set_nat_flag(int on) { impl_->nat_flag = static_cast<uint8_t>(on); }
int CVesko::nat_flag() { return impl_->nat_flag; }
void CVesko::set_quiet_flag(int on) { impl_->quiet = static_cast<uint8_t>(on); }
void CVesko::set_public_play(int on) { impl_->public_play = static_cast<uint8_t>(on); }
int CVesko::public_play() { return impl_->public_play; }

// Each call can only raise a flag: 1 and 2 add their own, other values change nothing, and no
// value lowers one again.
void CVesko::set_cache_mode(int type) {
    if (type == 1) impl_->cache_node_flag = 1;
    else if (type == 2) impl_->cache_broker_flag = 1;
}

// The node flag is tested first, so after both modes have been set the answer is 1.
int CVesko::cache_mode() {
    if (impl_->cache_node_flag) return 1;
    if (impl_->cache_broker_flag) return 2;
    return 0;
}

// Two copies are needed because run clears cache_server after each channel, while
// default_cache_server is left alone there.
void CVesko::set_cache_server(const std::string& server) {
    impl_->cache_server = server;
    impl_->default_cache_server = server;
}
void CVesko::set_cache_broker_url(const std::string& url) { impl_->cache_list_url = url; }
std::string CVesko::cache_broker_url() { return impl_->cache_list_url; }
void CVesko::set_cache_interface(const std::string& name) { impl_->cache_interface = name; }
std::string CVesko::cache_interface() { return impl_->cache_interface; }
void CVesko::set_cache_bandwidth(int value) { impl_->cache_bandwidth = value; }
int CVesko::cache_bandwidth() { return impl_->cache_bandwidth; }
void CVesko::set_cache_qc(int value) { impl_->cache_qc = value; }
int CVesko::cache_qc() { return impl_->cache_qc; }
void CVesko::set_cache_timeout(int seconds) { impl_->cache_timeout = seconds; }
int CVesko::cache_timeout() { return impl_->cache_timeout; }

// Connection numbers: a negative value keeps the default (0 means "keep" to
// the engine), and a value above the link ceiling is held at the ceiling, so
// that a bad number cannot make the engine open links without bound.
static uint32_t conns_clamp(int n) {
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (n < 0) return 0;
    if (n > 200) return 200;
    return static_cast<uint32_t>(n);
}
void CVesko::set_out_conns(int n) { impl_->out_conns = conns_clamp(n); }
int CVesko::out_conns() { return static_cast<int>(impl_->out_conns); }
void CVesko::set_total_conns(int n) { impl_->total_conns = conns_clamp(n); }
int CVesko::total_conns() { return static_cast<int>(impl_->total_conns); }
// Items 1 to 3 become indexes 0 to 2; a successful login in init overwrites the same slots with
// its user id, peer id and session key.
void CVesko::set_access_item1(const std::string& hex) { impl_->set_access_item(0, hex); }
void CVesko::set_access_item2(const std::string& hex) { impl_->set_access_item(1, hex); }
void CVesko::set_access_item3(const std::string& hex) { impl_->set_access_item(2, hex); }
void CVesko::set_code(const std::string& code) {
    impl_->code = code;
    impl_->default_code = code;
}
void CVesko::set_time_suffix(const std::string& suffix) { impl_->time_suffix = suffix; }
std::string CVesko::time_suffix() { return impl_->time_suffix; }
// The setter fills the address waiting to be played, the getter reads the one being played: run
// moves one to the other, and start_channel empties the latter when the channel ends.
void CVesko::set_address(const std::string& address) { impl_->pending_address = address; }
std::string CVesko::address() { return impl_->current_address; }
void CVesko::set_mode(int mode) { impl_->mode = static_cast<uint32_t>(mode); }
int CVesko::mode() { return static_cast<int>(impl_->mode); }
void CVesko::set_control_path(const std::string& path) { impl_->control_path = path; }
std::string CVesko::control_path() { return impl_->control_path; }
std::string CVesko::name() { return impl_->name(); }
std::string CVesko::error_text(int code) { return CVeskoImpl::error_text(code); }
void CVesko::set_config(const std::string& key, const std::string& value) {
    impl_->set_config(key, value);
}
