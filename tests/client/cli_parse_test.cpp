// The command line against the parsed options.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "client/client_main.h"
#include "client/include/vesko/vesko.h"
#include "client/vesko_impl.h"

namespace {

using Args = std::vector<std::string>;

// Feeds whole command lines to client_parse_args and reads the options back from the object they
// were stored in; no test here calls init or run. Most lines sit in a table of arguments, expected
// result and a check that is null for refused lines, and each row gets a fresh object so that no
// option carries over. The other tests parse one list several times and take the credentials from
// environment variables.
struct Case {
    Args args;
    int result;
    std::function<void(CVesko&)> check;
};

// Puts the program name in front, as in argv, and splits the rest at blanks. Several blanks in a
// row give no empty word, and there is no quoting, so an argument cannot contain a blank.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out = {"vesko"};
    size_t s = 0;
    while (s < line.size()) {
        size_t e = line.find(' ', s);
        // The last word has no blank behind it and ends with the line; s then moves past the size,
        // which ends the loop.
        if (e == std::string::npos) e = line.size();
        if (e > s) out.push_back(line.substr(s, e - s));
        s = e + 1;
    }
    return out;
}

TEST(CliParse, Table) {
    const Case cases[] = {
        {{"vesko"}, -1, nullptr},
        {words("initx 8902"), -1, nullptr},
        {words("play"), -1, nullptr},
        {words("init"), -1, nullptr},
        {words("init 1 2 3"), -1, nullptr},
        {words("vskp://a:1/2 5000"), -1, nullptr},
        {words("vskp://a:1/2 5000 8000 9"), -1, nullptr},
        {words("-v 3 vskp://a:1/2"), -1, nullptr},
        {words("-z vskp://a:1/2"), -1, nullptr},
        {words("vskp://a:1/2 -a"), -1, nullptr},
        {words("-K foo=1 vskp://a:1/2"), -1, nullptr},
        {words("-K bw vskp://a:1/2"), -1, nullptr},
        {words("-T"), -1, nullptr},
        {words("init 8902"), 0,
         [](CVesko& v) {
             // A single number after init is the play port; the peer port stays 0.
             EXPECT_EQ(v.mode(), 1);
             EXPECT_EQ(v.play_port(), 8902);
             EXPECT_EQ(v.serv_port(), 0);
         }},
        {words("init 9000 8912"), 0,
         [](CVesko& v) {
             // With two numbers the peer port comes first.
             EXPECT_EQ(v.serv_port(), 9000);
             EXPECT_EQ(v.play_port(), 8912);
         }},
        {words("init -s /run/x.sock -x .test.invalid 8902"), 0,
         [](CVesko& v) {
             EXPECT_EQ(v.control_path(), "/run/x.sock");
             EXPECT_EQ(v.time_suffix(), ".test.invalid");
         }},
        {words("vskp://a:1/2"), 0,
         [](CVesko& v) {
             EXPECT_EQ(v.mode(), 0);
             // Read from the pending field, because address() gives only the address of a channel
             // that is playing.
             EXPECT_EQ(v.impl()->pending_address, "vskp://a:1/2");
             EXPECT_EQ(v.play_port(), 8902);
             EXPECT_EQ(v.serv_port(), 0);
         }},
        {words("vskp://a:1/2 5000 8000"), 0,
         [](CVesko& v) {
             EXPECT_EQ(v.serv_port(), 5000);
             EXPECT_EQ(v.play_port(), 8000);
         }},
        // Ports and connection numbers: whole numbers in 1..65535, the peer
        // port also 0 (random); nothing is cut to 16 bits.
        {words("vskp://a:1/2 x y"), -1, nullptr},
        {words("vskp://a:1/2 5000 8000x"), -1, nullptr},
        {words("init 0"), -1, nullptr},
        {words("init 65536"), -1, nullptr},
        {words("init -1 8902"), -1, nullptr},
        {words("init 70000 8902"), -1, nullptr},
        {words("-n 0:0 vskp://a:1/2"), -1, nullptr},
        {words("-n -1:-1 vskp://a:1/2"), -1, nullptr},
        {words("-n abc vskp://a:1/2"), -1, nullptr},
        {words("-n 10: vskp://a:1/2"), -1, nullptr},
        {words("init 0 8902"), 0, [](CVesko& v) { EXPECT_EQ(v.serv_port(), 0); }},
        {words("vskp://a:1/2 65535 1"), 0,
         [](CVesko& v) {
             // 65535 and 1 are the two ends of the accepted range.
             EXPECT_EQ(v.serv_port(), 65535);
             EXPECT_EQ(v.play_port(), 1);
         }},
        {words("-T -S -C -p vskp://a:1/2"), 0,
         [](CVesko& v) {
             EXPECT_EQ(v.tcp_only(), 1);
             EXPECT_EQ(v.nat_flag(), 1);
             EXPECT_EQ(v.cache_mode(), 1);
             EXPECT_EQ(v.public_play(), 1);
         }},
        {words("-n 30 vskp://a:1/2"), 0,
         [](CVesko& v) {
             // One number sets both limits; with a colon, as in 10:40, the first is for outgoing
             // connections and the second for the total.
             EXPECT_EQ(v.out_conns(), 30);
             EXPECT_EQ(v.total_conns(), 30);
         }},
        {words("-n 10:40 vskp://a:1/2"), 0,
         [](CVesko& v) {
             EXPECT_EQ(v.out_conns(), 10);
             EXPECT_EQ(v.total_conns(), 40);
         }},
        {words("-u user:pa:ss -a http://auth.vesko.invalid/a vskp://a:1/2"), 0,
         [](CVesko& v) {
             // The split is at the last colon: "user:pa:ss" gives "user:pa" and "ss", so a name
             // may hold colons and a password may not.
             EXPECT_EQ(v.username(), "user:pa");
             EXPECT_EQ(v.password(), "ss");
             EXPECT_EQ(v.auth_url(), "http://auth.vesko.invalid/a");
         }},
        {words("-u bob vskp://a:1/2"), 0,
         [](CVesko& v) {
             // Without a colon the whole word serves as both name and password.
             EXPECT_EQ(v.username(), "bob");
             EXPECT_EQ(v.password(), "bob");
         }},
        {words("-k http://cb.vesko.invalid/list vskp://a:1/2"), 0,
         [](CVesko& v) { EXPECT_EQ(v.cache_broker_url(), "http://cb.vesko.invalid/list"); }},
        {words("-k 10.0.0.1:8000 vskp://a:1/2"), 0,
         [](CVesko& v) {
             // -k takes two kinds of value: an http address becomes the broker URL, while a bare
             // host and port goes to the cache server and leaves the URL empty.
             EXPECT_EQ(v.impl()->cache_server, "10.0.0.1:8000");
             EXPECT_EQ(v.cache_broker_url(), "");
         }},
        {words("-K timeout=5,bw=10 vskp://a:1/2"), 0,
         [](CVesko& v) {
             // -K selects cache mode 2 by itself. Keys that are not named keep their defaults,
             // here 80 for qc.
             EXPECT_EQ(v.cache_mode(), 2);
             EXPECT_EQ(v.cache_timeout(), 5);
             EXPECT_EQ(v.cache_bandwidth(), 10);
             EXPECT_EQ(v.cache_qc(), 80);
         }},
        {words("-K qvb=http://cb.vesko.invalid/q,if=eth1,qc=75 vskp://a:1/2"), 0,
         [](CVesko& v) {
             EXPECT_EQ(v.cache_broker_url(), "http://cb.vesko.invalid/q");
             EXPECT_EQ(v.cache_interface(), "eth1");
             EXPECT_EQ(v.cache_qc(), 75);
         }},
        {words("-A abc:1:fedcba9876543210 -c 1234 vskp://a:1/2"), 0,
         [](CVesko& v) {
             // The three parts are separated by colons and read as hexadecimal, aligned to the
             // right: "abc" ends in 0a bc.
             const uint8_t i1[8] = {0, 0, 0, 0, 0, 0, 0x0a, 0xbc};
             const uint8_t i3[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
             EXPECT_EQ(memcmp(v.impl()->access_items[0], i1, 8), 0);
             EXPECT_EQ(v.impl()->access_items[1][7], 1);
             EXPECT_EQ(memcmp(v.impl()->access_items[2], i3, 8), 0);
             EXPECT_EQ(v.impl()->code, "1234");
         }},
        {words("-A 12:34 vskp://a:1/2"), 0,
         [](CVesko& v) {
             // The digits are hexadecimal, so "12" is 0x12 and not twelve. A third part left out
             // stays zero.
             EXPECT_EQ(v.impl()->access_items[0][7], 0x12);
             EXPECT_EQ(v.impl()->access_items[1][7], 0x34);
             EXPECT_EQ(v.impl()->access_items[2][7], 0);
         }},
    };
    for (const auto& c : cases) {
        // Rebuilds the command line only to name the row in a failure message.
        std::string line;
        for (const auto& w : c.args) line += w + " ";
        CVesko v;
        EXPECT_EQ(client_parse_args(&v, c.args), c.result) << line;
        // Depends on the expected result, not the actual one: if a good line is refused, its check
        // still runs and shows which options are missing.
        if (c.check && c.result == 0) c.check(v);
    }
}

// A parser that shortened the list, or kept its position between calls as getopt does in optind,
// would pass the first cycle and fail in the second.
TEST(CliParse, EveryParseSeesTheWholeCommandLine) {
    Args args = words("init -K qvb=http://cb.vesko.invalid/q,if=eth0,bw=90,qc=75,timeout=31 -n 7:9 9000 8902");
    for (int cycle = 0; cycle < 3; cycle++) {
        CVesko v;
        ASSERT_EQ(client_parse_args(&v, args), 0);
        EXPECT_EQ(v.cache_bandwidth(), 90);
        EXPECT_EQ(v.cache_qc(), 75);
        EXPECT_EQ(v.cache_timeout(), 31);
        EXPECT_EQ(v.cache_interface(), "eth0");
        EXPECT_EQ(v.out_conns(), 7);
        EXPECT_EQ(v.serv_port(), 9000);
    }
}

// The variables have the same form as the values of -u and -A: the name again ends at the last
// colon, and "1:2:3" fills all three access items.
TEST(CliParse, SecretsFromTheEnvironment) {
    setenv(kClientEnvAuth, "alice:s3cr:et", 1);
    setenv(kClientEnvAccess, "1:2:3", 1);
    {
        CVesko v;
        ASSERT_EQ(client_parse_args(&v, words("vskp://a:1/2")), 0);
        EXPECT_EQ(v.username(), "alice:s3cr");
        EXPECT_EQ(v.password(), "et");
        EXPECT_EQ(v.impl()->access_items[2][7], 3);
    }
    {
        CVesko v;  // the command line wins
        ASSERT_EQ(client_parse_args(&v, words("-u bob:pw vskp://a:1/2")), 0);
        EXPECT_EQ(v.username(), "bob");
        EXPECT_EQ(v.password(), "pw");
    }
    // The environment belongs to the whole process, so the variables are removed before other
    // tests parse a command line.
    unsetenv(kClientEnvAuth);
    unsetenv(kClientEnvAccess);
}

}  // namespace
