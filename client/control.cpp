// Command intake of "init" mode: standard input, the unix control socket and
// the queue of the programming interface, all handled by one parser.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "client/vesko_impl.h"
#include "engine/loop/accept_rest.h"
#include "engine/loop/due.h"
#include "engine/loop/net.h"
#include "engine/loop/read_set.h"

namespace {

void print_direct(const std::string& text) { log_write_all(1, text.data(), text.size()); }

void print_socket_error(const char* what, int err) {
    print_direct(std::string(what) + strerror(err) + "\n");
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void reply(int fd, const std::string& text) {
    if (fd <= 0) return;
    // The client socket is non-blocking: a client that does not read cannot
    // hold the engine; a reply of a few bytes always fits its buffer.
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Words separated by single blanks; two blanks in a row give an empty word.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        size_t blank = line.find(' ', start);
        if (blank == std::string::npos) {
            words.push_back(line.substr(start));
            break;
        }
        words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool CVeskoImpl::start_prefix_accepted(const std::string& address) {
    static const std::string first = b58_decode_string(SETTINGS_ADDRESS_MARKER_B58);
    static const std::string second = b58_decode_string(SETTINGS_START_PREFIX2_B58);
    return starts_with(address, first) || starts_with(address, second);
}

int CVeskoImpl::open_control_socket() {
    if (control_path.empty() || mode != 1) return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        print_socket_error("can not create unix socket: ", errno);
        return -301;
    }
    control_fd = fd;
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (control_path.size() >= sizeof sa.sun_path || control_path.find('\0') != std::string::npos) {
        // A path the socket address cannot hold is refused, not cut short.
        print_socket_error("can not bind the unix socket: ", ENAMETOOLONG);
        return -302;
    }
    memcpy(sa.sun_path, control_path.data(), control_path.size());

    // Only a socket of our own is replaced; any other file at the path stays.
    struct stat st {};
    if (lstat(control_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            print_socket_error("can not bind the unix socket: ", EEXIST);
            return -302;
        }
        unlink(control_path.c_str());
    }
    // Owner-only from its creation: connecting needs write permission.
    mode_t old = umask(0077);
    int b = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    int bind_err = errno;
    umask(old);
    if (b != 0) {
        print_socket_error("can not bind the unix socket: ", bind_err);
        return -302;
    }
    chmod(control_path.c_str(), 0600);
    if (stat(control_path.c_str(), &st) == 0) {
        control_dev_ = st.st_dev;
        control_ino_ = st.st_ino;
        control_bound_ = true;
    }
    if (listen(fd, 5) != 0) {
        print_socket_error("can not listen on the unix socket: ", errno);
        return -303;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

void CVeskoImpl::close_control_client(int fd) {
    close(fd);
    control_clients.erase(fd);
}

void CVeskoImpl::close_control_socket() {
    for (const auto& entry : control_clients) close(entry.first);
    control_clients.clear();
    if (control_fd >= 0) {
        close(control_fd);
        control_fd = -1;
    }
    if (control_bound_) {
        // Remove the file only while it is still the socket we made: another
        // instance may own the path by now.
        struct stat st {};
        if (lstat(control_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            static_cast<uint64_t>(st.st_dev) == control_dev_ &&
            static_cast<uint64_t>(st.st_ino) == control_ino_)
            unlink(control_path.c_str());
        control_bound_ = false;
    }
}

int CVeskoImpl::poll_step(int ms) {
    if (mode == 0) return 0;
    int r = poll_stdin();
    if (r > 0) return r;
    if (ms > 0) sleep_ms(ms);
    // The interface's queue is read whether or not a control socket is open,
    // so that CVesko::start and CVesko::stop always take effect.
    int s = 0;
    if (control_fd >= 0) {
        s = poll_control_socket(ms);
        if (s > 0) return s;
    }
    int q = run_queued_commands();
    if (q > 0) return q;
    return s < 0 ? s : q;
}

int CVeskoImpl::poll_stdin() {
    char line[256];
    int n = cmd_read_stdin(line, sizeof line);
    if (n <= 0) return 0;
    return handle_command(std::string(line, static_cast<size_t>(n)), 0);
}

void CVeskoImpl::accept_control_clients() {
    // What waits is taken in one step (the backlog is short, and at most half
    // the cap per step, so that a client is read before as many newer ones
    // could push it out); when the clients are at their cap, the one idle
    // longest makes room, so that idle connections cannot lock the owner out.
    for (int i = 0; i < kControlClientMax / 2; i++) {
        int c = accept_rested(control_fd, nullptr, nullptr);
        if (c < 0) return;
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            close(c);
            continue;
        }
        if (static_cast<int>(control_clients.size()) >= kControlClientMax) {
            const uint32_t now = static_cast<uint32_t>(clock_mono_ms());
            auto oldest = control_clients.begin();
            for (auto it = control_clients.begin(); it != control_clients.end(); ++it)
                if (now - it->second.last_active > now - oldest->second.last_active) oldest = it;
            close_control_client(oldest->first);
        }
        control_clients[c].last_active = static_cast<uint32_t>(clock_mono_ms());
    }
}

int CVeskoImpl::poll_control_socket(int ms) {
    if (control_fd < 0) return 0;
    struct pollfd lp = {control_fd, POLLIN, 0};
    int pr = accept_resting(control_fd) ? 0 : poll(&lp, 1, ms > 0 ? ms : 0);
    if (pr < 0 && errno != EINTR) return -1;
    if (pr > 0 && (lp.revents & POLLIN)) accept_control_clients();

    // Clients that have sent nothing for too long are closed.
    uint32_t now = static_cast<uint32_t>(clock_mono_ms());
    for (auto it = control_clients.begin(); it != control_clients.end();) {
        if (now - it->second.last_active > kControlClientIdleMs) {
            close(it->first);
            it = control_clients.erase(it);
        } else {
            ++it;
        }
    }
    if (control_clients.empty()) return 0;

    std::vector<struct pollfd> fds;
    for (const auto& entry : control_clients) fds.push_back({entry.first, POLLIN, 0});
    // The wait is the caller's step time: 0 from the channel loop, so that a
    // silent client never slows a playing channel.
    pr = poll(fds.data(), fds.size(), ms > 0 ? ms : 0);
    if (pr < 0) return errno == EINTR ? 0 : -1;
    if (pr == 0) return 0;
    for (const auto& p : fds) {
        if (p.revents == 0) continue;
        CControlClient& client = control_clients[p.fd];
        // A line is gathered over as many writes as it takes, up to its
        // bound; nothing past its "\n" is read.
        char buf[kControlLineMax];
        const size_t room = kControlLineMax - client.pending.size();
        ssize_t n = recv(p.fd, buf, room, MSG_PEEK);
        if (n > 0) {
            const char* nl = static_cast<const char*>(memchr(buf, '\n', static_cast<size_t>(n)));
            n = recv(p.fd, buf, nl ? static_cast<size_t>(nl - buf + 1) : static_cast<size_t>(n), 0);
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            close_control_client(p.fd);
            return -2;
        }
        if (n == 0) {
            close_control_client(p.fd);
            continue;
        }
        client.pending.append(buf, static_cast<size_t>(n));
        client.last_active = static_cast<uint32_t>(clock_mono_ms());
        if (client.pending.back() != '\n') {
            if (client.pending.size() < kControlLineMax) continue;
            reply(p.fd, "invalid command\n");  // over-long: refused, never run in parts
            close_control_client(p.fd);
            continue;
        }
        const std::string line = std::move(client.pending);
        int r = handle_command(line, p.fd);
        close_control_client(p.fd);
        return r;
    }
    return 0;
}

int CVeskoImpl::run_queued_commands() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        text.swap(command_queue);
    }
    if (text.empty()) return 0;
    std::vector<std::string> lines;
    text_tokenize(text, '\n', lines);
    if (lines.empty()) return 0;
    if (lines.size() >= 2) {
        std::vector<std::string> first = split_words(lines.front());
        if (first.size() == 2 && first[0] == "stop")
            requested_stop_code = static_cast<int>(strtol(first[1].c_str(), nullptr, 10));
    }
    return handle_command(lines.back() + "\n", 0);
}

int CVeskoImpl::handle_command(const std::string& text, int reply_fd) {
    std::string line = text.substr(0, text.find('\n'));
    // Nothing carries over from the previous command: the command line's
    // server and code, then this command's own words.
    cache_server = default_cache_server;
    code = default_code;
    std::vector<std::string> words = split_words(line);
    std::string command, argument;
    bool have_command = false;
    for (size_t i = 0; i < words.size(); i++) {
        if (!have_command) {
            command = words[i];
            have_command = true;
        } else if (words[i] == "-k") {
            if (i + 1 < words.size()) cache_server = words[++i];
        } else if (words[i] == "-c") {
            if (i + 1 < words.size()) code = words[++i];
        } else {
            argument = words[i];
        }
    }

    if (command == "start") {
        if (!start_prefix_accepted(argument)) {
            reply(reply_fd, "invalid address\n");
            return 0;
        }
        pending_address = argument;
        reply(reply_fd, "OK\n");
        return 1;
    }
    if (command == "stop") {
        requested_stop_code = static_cast<int>(strtol(argument.c_str(), nullptr, 10));
        reply(reply_fd, "OK\n");
        return 1;
    }
    if (command == "state") {
        std::string s;
        switch (run_state) {
        case VESKO_STATE_READY: s = "ready"; break;
        case VESKO_STATE_BUFFERING: s = "buffering " + std::to_string(buffer_percent); break;
        case VESKO_STATE_FAILED: s = "failed " + std::to_string(last_error); break;
        default: s = "initing"; break;
        }
        reply(reply_fd, s + "\n");
        return 0;
    }
    if (command == "buffer") {
        reply(reply_fd, std::to_string(buffer_percent) + "\n");
        return 0;
    }
    if (command == "quit") {
        quit_requested.store(1);
        reply(reply_fd, "OK\n");
        return 0;
    }
    reply(reply_fd, "invalid command\n");
    return 0;
}

int CVeskoImpl::queue_start(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        command_queue += "start " + text + "\n";
    }
    loop_wake();
    return 0;
}

int CVeskoImpl::queue_stop(int code_value) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        command_queue += "stop " + std::to_string(code_value) + "\n";
    }
    loop_wake();
    return 0;
}

void CVeskoImpl::quit() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        command_queue = "quit\n";
        quit_requested.store(1);
    }
    loop_wake();
}

void CVeskoImpl::gather_commands(PREADSET* set, PDUE* due) {
    if (mode == 0) return;
    if (!cmd_stdin_at_eof()) {
        if (cmd_stdin_line_waiting()) due->now("standard input");
        set->fds.push_back(pollfd{0, POLLIN, 0});
    }
    if (control_fd > 0) {
        if (accept_resting(control_fd))
            due->in_ms(accept_rest_left_ms(control_fd), "resting control socket");
        else
            set->add(control_fd);
    }
    const uint32_t now = static_cast<uint32_t>(clock_mono_ms());
    for (const auto& entry : control_clients) {
        set->add(entry.first);
        due->mono(entry.second.last_active + kControlClientIdleMs + 1, "control client idle");
    }
    (void)now;
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (!command_queue.empty()) due->now("command queue");
}

bool CVeskoImpl::commands_waiting(const PREADSET& set) {
    if (mode == 0) return false;
    if (cmd_stdin_line_waiting()) return true;
    if (!cmd_stdin_at_eof() && set.readable(0)) return true;
    if (control_fd > 0 && set.readable(control_fd)) return true;
    for (const auto& entry : control_clients)
        if (set.readable(entry.first)) return true;
    std::lock_guard<std::mutex> lock(queue_mutex);
    return !command_queue.empty();
}
