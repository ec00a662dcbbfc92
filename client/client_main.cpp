#include "client/client_main.h"

#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "base/log.h"
#include "base/text.h"
#include "client/vesko_impl.h"
#include "engine/loop/due.h"
#include "engine/loop/net.h"

namespace {

// The restart flag is written by the signal handler and read by the main
// thread: a lock-free atomic, which a handler may store.
std::atomic<int> g_restart{0};
std::atomic<CVesko*> g_current{nullptr};
std::string g_program = "vesko";

void usage_again() { client_usage(g_program.c_str()); }

// Ports and connection numbers are whole decimal numbers in 1..65535 (the
// peer port may also be 0: a random port per channel); anything else makes
// the command line unusable rather than being cut to 16 bits.
bool number_word(const std::string& text, long lo, long* out) { return text_to_decimal(text, lo, 65535, out); }

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// -u user:password, cut at the last ':'.
void apply_user_password(CVesko* h, const std::string& v) {
    size_t colon = v.rfind(':');
    if (colon == std::string::npos) {
        usage_again();
        h->set_username(v);
        h->set_password(v);
        return;
    }
    h->set_username(v.substr(0, colon));
    h->set_password(v.substr(colon + 1));
}

// -n out:total, cut at the first ':'; false when a number is unusable.
bool apply_conns(CVesko* h, const std::string& v) {
    size_t colon = v.find(':');
    if (colon == std::string::npos) usage_again();
    long out = 0, total = 0;
    if (!number_word(v.substr(0, colon), 1, &out) ||
        !number_word(colon == std::string::npos ? v : v.substr(colon + 1), 1, &total))
        return false;
    h->set_out_conns(static_cast<int>(out));
    h->set_total_conns(static_cast<int>(total));
    return true;
}

// -A item1:item2:item3, cut at every ':'; more than three items use the first
// three, fewer set only those given. An item of more than 16 digits does not
// fit its 8 bytes, and one with other characters than hexadecimal digits is
// no number: neither is used.
void apply_access_items(CVesko* h, const std::string& v) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t colon = v.find(':', start);
        items.push_back(v.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (items.size() != 3) usage_again();
    for (size_t i = 0; i < items.size() && i < 3; i++) {
        if (items[i].size() > 16 ||
            items[i].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            usage_again();
            continue;
        }
        if (i == 0) h->set_access_item1(items[i]);
        if (i == 1) h->set_access_item2(items[i]);
        if (i == 2) h->set_access_item3(items[i]);
    }
}

void on_signal_entry(int sig) { client_on_signal(sig); }

}  // namespace

int client_restart_flag() { return g_restart.load(); }

void client_on_signal(int sig) {
    (void)sig;
    g_restart.store(0);
    client_stop_signal.store(1);
    loop_wake();
}

int client_parse_cache_suboptions(CVesko* h, const std::string& value) {
    if (value.empty()) return -1;
    std::vector<char> copy(value.begin(), value.end());
    copy.push_back('\0');
    static char qvb[] = "qvb", ifname[] = "if", bw[] = "bw", qc[] = "qc", timeout[] = "timeout";
    char* const keys[] = {qvb, ifname, bw, qc, timeout, nullptr};
    char* opts = copy.data();
    while (*opts != '\0') {
        char* val = nullptr;
        int k = getsubopt(&opts, keys, &val);
        // A key without a value is as unusable as an unknown key.
        if (k < 0 || val == nullptr) return -1;
        switch (k) {
        case 0: h->set_cache_broker_url(val); break;
        case 1: h->set_cache_interface(val); break;
        case 2:
        case 3:
        case 4: {
            // bw, qc and timeout: whole decimal numbers, not a number's prefix.
            long n = 0;
            if (!text_to_decimal(val, 0, INT_MAX, &n)) return -1;
            if (k == 2) h->set_cache_bandwidth(static_cast<int>(n));
            if (k == 3) h->set_cache_qc(static_cast<int>(n));
            if (k == 4) h->set_cache_timeout(static_cast<int>(n));
            break;
        }
        }
    }
    return 0;
}

int client_parse_options(CVesko* h, const std::vector<std::string>& args) {
    // getopt works on a private copy of the words.
    std::vector<std::vector<char>> store;
    store.reserve(args.size());
    std::vector<char*> argv;
    for (const auto& a : args) {
        store.emplace_back(a.begin(), a.end());
        store.back().push_back('\0');
        argv.push_back(store.back().data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    bool have_user = false, have_access = false;
    optind = 0;  // full reset of the scanner before every parse
    opterr = 0;
    int c;
    int result = 0;
    while ((c = getopt(argc, argv.data(), "v:s:x:k:u:n:a:c:A:K:TSCp")) != -1) {
        std::string val = optarg ? optarg : "";
        switch (c) {
        case 'T': h->set_tcp_only(1); break;
        case 'S': h->set_nat_flag(1); break;
        case 'C': h->set_cache_mode(1); break;
        case 'K':
            h->set_cache_mode(2);
            if (client_parse_cache_suboptions(h, val) != 0) result = -1;
            break;
        case 'p': h->set_public_play(1); break;
        case 'a': h->set_auth_url(val); break;
        case 'u':
            have_user = true;
            apply_user_password(h, val);
            break;
        case 'c': h->set_code(val); break;
        case 's': h->set_control_path(val); break;
        case 'x': h->set_time_suffix(val); break;
        case 'k':
            if (starts_with(val, "http://") || starts_with(val, "https://"))
                h->set_cache_broker_url(val);
            else
                h->set_cache_server(val);
            break;
        case 'n':
            if (!apply_conns(h, val)) result = -1;
            break;
        case 'A':
            have_access = true;
            apply_access_items(h, val);
            break;
        default:  // -v, an unknown option, a missing value
            result = -1;
            break;
        }
        if (result != 0) return -1;
    }
    if (!have_user) {
        const char* env = getenv(kClientEnvAuth);
        if (env != nullptr && *env != '\0') apply_user_password(h, env);
    }
    if (!have_access) {
        const char* env = getenv(kClientEnvAccess);
        if (env != nullptr && *env != '\0') apply_access_items(h, env);
    }

    std::vector<std::string> words;
    for (int i = optind; i < argc; i++) words.emplace_back(argv[i]);
    // The positional words after the address: [servport] playport.
    size_t first_port = 0;
    if (h->mode() == 0) {
        if (words.size() != 1 && words.size() != 3) return -1;
        h->set_address(words[0]);
        first_port = 1;
    } else if (words.size() != 1 && words.size() != 2) {
        return -1;
    }
    if (words.size() > first_port) {
        long serv = 0, play = 0;
        const bool with_serv = words.size() - first_port == 2;
        if (with_serv && !number_word(words[first_port], 0, &serv)) return -1;
        if (!number_word(words.back(), 1, &play)) return -1;
        if (with_serv) h->set_serv_port(static_cast<int>(serv));
        h->set_play_port(static_cast<int>(play));
    }
    return 0;
}

int client_parse_args(CVesko* h, const std::vector<std::string>& args) {
    if (args.size() < 2) return -1;
    const std::string& first = args[1];
    if ((!first.empty() && first[0] == '-') || first.find("://") != std::string::npos) {
        h->set_mode(0);
        return client_parse_options(h, args);
    }
    if (first == "init") {
        g_restart.store(1);
        h->set_mode(1);
        return client_parse_options(h, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return -1;
}

void client_usage(const char* program) {
    log_printf("V1", "%s.%s.%d - %d.%d.%d - %s %s\n", program, "release", 30, 6, 5, 5, __DATE__,
               __TIME__);
    log_printf("V1", "Usage: %s [ options ... ] address servport playport \n\n", program);
    log_printf("V1", " address: Channel address to be played, like: vesko://xxxxxxxxxxxxx\n");
    log_printf("V1", " servport: Local port that used to exchange data with other peers\n");
    log_printf("V1", " playport: Local port that external player can connect to play media content\n");
    log_printf("V1", "\nOptions\n");
    log_printf("V1", " -T: Use TCP protocol only to exchange data\n");
    log_printf("V1", " -n out:total: Connection number, outbound connections and total connections\n");
    log_printf("V1", " -x suffixname: A alternative domain to sync time, like .vesko.invalid\n");
    log_printf("V1", " -K qvb=cachebroker.vesko.invalid,if=eth0,bw=90,qc=75,timeout=30\n");
    log_printf("V1", " -k host:port: Set the QVCache server\n");
    log_printf("V1", " -a http://auth.vesko.invalid/v1/auth: Authentication url addresss\n");
    log_printf("V1", " -u username:password: Authentication username and password\n");
}

int client_main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = on_signal_entry;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Sockets are written during init already (probes, TLS): a peer that
    // closes must not end the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IONBF, 0);
    // A process started with a standard descriptor closed would hand that
    // number to its first socket (a control socket on 0 would be read as
    // standard input).
    net_guard_std_descriptors();

    std::vector<std::string> args(argv, argv + argc);
    if (!args.empty()) g_program = args[0];

    while (true) {
        CVesko* handle = new CVesko();
        g_current.store(handle);
        if (client_parse_args(handle, args) != 0) {
            client_usage(g_program.c_str());
            g_current.store(nullptr);
            delete handle;
            return -1;
        }
        if (handle->mode() == 1) {
            // Typing on the terminal must not stop a background "init" client.
            signal(SIGTTIN, SIG_IGN);
        }
        CVeskoLister* listener = new CVeskoLister();
        handle->set_listener(listener);
        if (handle->init(1) != 0) {
            log_printf("V1", "Can not init, quit ...\n");
            g_current.store(nullptr);
            delete handle;
            delete listener;
            return -2;
        }
        int r = handle->run();
        delete listener;
        g_current.store(nullptr);
        delete handle;
        log_printf("V1", "[Exit]: %d\n", r);
        if (g_restart.load() != 1) return -r;
    }
}
