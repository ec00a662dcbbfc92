// The number words of both command lines in one table: a word that is not
// wholly a number of the form its option takes, or lies outside its range,
// gives the usage text and the usage exit status (the station 1, the client
// 255), checked on the real programs; an accepted word is checked for the
// value the parser took.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/client_main.h"
#include "client/include/vesko/vesko.h"
#include "client/vesko_impl.h"
#include "station/station.h"
#include "support/child_process.h"

namespace {

enum class Prog { kStation, kClient };

struct Parsed {
    PSTATIONARGS* station = nullptr;
    CVesko* client = nullptr;
};

struct Case {
    Prog prog;
    std::string line;  // the words after the program name, blank-separated
    int status;        // 0: accepted (then `check`), else the usage exit status
    std::function<void(const Parsed&)> check;
};

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The station's six positional words behind its options, and the client's
// one-channel address.
const std::string kSix = " b 3912 8907 n src.asf 9000";
const std::string kAddr = " vskp://127.0.0.1:3912/7";

uint32_t cut_period(const Parsed& p) { return p.station->opts.cut_period; }
uint32_t channel_id(const Parsed& p) { return station_channel_id(p.station->opts.channel_id_text); }
std::string item(const Parsed& p, int i) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : p.client->impl()->access_items[i]) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

}  // namespace

TEST(NumericWords, OneTableForBothPrograms) {
    using P = Prog;
    const Case cases[] = {
        // -s: the cut period, a whole unsigned word in any base prefix, 0 (the
        // default) or 450..1000.
        {P::kStation, "-s abc" + kSix, 1, nullptr},
        {P::kStation, "-s 500abc" + kSix, 1, nullptr},
        {P::kStation, "-s 0x" + kSix, 1, nullptr},
        {P::kStation, "-s -500" + kSix, 1, nullptr},
        {P::kStation, "-s +500" + kSix, 1, nullptr},
        {P::kStation, "-s 449" + kSix, 1, nullptr},
        {P::kStation, "-s 1001" + kSix, 1, nullptr},
        {P::kStation, "-s 0x3e9" + kSix, 1, nullptr},
        {P::kStation, "-s 4294967746" + kSix, 1, nullptr},  // 2^32 + 450: not cut to 32 bits
        {P::kStation, "-s 99999999999999999999999" + kSix, 1, nullptr},
        {P::kStation, "-s 0x3e8" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(cut_period(p), 1000u); }},
        {P::kStation, "-s 0764" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(cut_period(p), 500u); }},  // octal
        {P::kStation, "-s 0" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(cut_period(p), 0u); }},
        {P::kStation, "-s 450" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(cut_period(p), 450u); }},
        {P::kStation, "-s 1000" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(cut_period(p), 1000u); }},
        // -i: the channel id, any base prefix, cut to 32 bits.
        {P::kStation, "-i abc" + kSix, 1, nullptr},
        {P::kStation, "-i 12x" + kSix, 1, nullptr},
        {P::kStation, "-i -1" + kSix, 1, nullptr},
        {P::kStation, "-i 0x10" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(channel_id(p), 16u); }},
        {P::kStation, "-i 010" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(channel_id(p), 8u); }},
        {P::kStation, "-i 4294967297" + kSix, 0, [](const Parsed& p) { EXPECT_EQ(channel_id(p), 1u); }},
        {P::kStation, kSix, 0, [](const Parsed& p) { EXPECT_EQ(channel_id(p), 0u); }},
        // The ports: whole decimal words.
        {P::kStation, "b 3912x 8907 n src.asf 9000", 1, nullptr},
        {P::kStation, "b 0xf48 8907 n src.asf 9000", 1, nullptr},
        {P::kStation, "b 3912 8907 n src.asf 9000.5", 1, nullptr},
        {P::kStation, "b 3912 8907 n src.asf 65536", 1, nullptr},
        {P::kStation, "b 3912 0 n src.asf 9000", 1, nullptr},
        {P::kStation, "b 0 8907 n src.asf 9000", 0, [](const Parsed& p) {
             EXPECT_EQ(p.station->opts.broker_port, 0);  // the default broker port
             EXPECT_EQ(p.station->opts.service_port, 8907);
             EXPECT_EQ(p.station->opts.play_port, 9000);
         }},
        // -K bw, qc and timeout: whole decimal words.
        {P::kClient, "-K bw=abc" + kAddr, 255, nullptr},
        {P::kClient, "-K bw=90x" + kAddr, 255, nullptr},
        {P::kClient, "-K qc=0x4b" + kAddr, 255, nullptr},
        {P::kClient, "-K timeout=-5" + kAddr, 255, nullptr},
        {P::kClient, "-K timeout=" + kAddr, 255, nullptr},
        {P::kClient, "-K bw=90,qc=75,timeout=30" + kAddr, 0, [](const Parsed& p) {
             EXPECT_EQ(p.client->cache_bandwidth(), 90);
             EXPECT_EQ(p.client->cache_qc(), 75);
             EXPECT_EQ(p.client->cache_timeout(), 30);
         }},
        // -n out:total: whole decimal words from 1; without ':' the usage text
        // is printed and the word counts for both.
        {P::kClient, "-n 10:x" + kAddr, 255, nullptr},
        {P::kClient, "-n 0x10:20" + kAddr, 255, nullptr},
        {P::kClient, "-n 10:20abc" + kAddr, 255, nullptr},
        {P::kClient, "-n 30" + kAddr, 0, [](const Parsed& p) {
             EXPECT_EQ(p.client->out_conns(), 30);
             EXPECT_EQ(p.client->total_conns(), 30);
         }},
        // -A: an item that is no hexadecimal number (or longer than 16 digits)
        // prints the usage text and is not used; the others are.
        {P::kClient, "-A 1:zz:abc" + kAddr, 0, [](const Parsed& p) {
             EXPECT_EQ(item(p, 0), "0000000000000001");
             EXPECT_EQ(item(p, 1), "0000000000000000");
             EXPECT_EQ(item(p, 2), "0000000000000abc");
         }},
        // The client's ports: whole decimal words.
        {P::kClient, "vskp://127.0.0.1:3912/7 5000 0x1f90", 255, nullptr},
        {P::kClient, "init 8902abc", 255, nullptr},
        {P::kClient, "init 09000 8902", 0, [](const Parsed& p) {
             EXPECT_EQ(p.client->serv_port(), 9000);
             EXPECT_EQ(p.client->play_port(), 8902);
         }},
    };
    for (const Case& c : cases) {
        const bool station = c.prog == Prog::kStation;
        const std::string program = std::string(VESKO_BIN_DIR) + (station ? "/vesko-station" : "/vesko");
        std::vector<std::string> words = split(c.line);
        SCOPED_TRACE((station ? "vesko-station " : "vesko ") + c.line);
        if (c.status != 0) {
            std::vector<std::string> argv = {program};
            argv.insert(argv.end(), words.begin(), words.end());
            test_support::ChildProcess proc(argv);
            ASSERT_TRUE(proc.started());
            EXPECT_EQ(proc.wait_exit(20000), c.status);
            // The reader thread may still be taking the last bytes from the pipe.
            EXPECT_TRUE(proc.wait_for(station ? "Usage:\n" : "Usage: ", 5000)) << proc.output();
            const std::string out = proc.output();
            EXPECT_EQ(out.find("[Initing]"), std::string::npos) << out;
            continue;
        }
        Parsed parsed;
        if (station) {
            std::vector<std::string> store = {"vesko-station"};
            store.insert(store.end(), words.begin(), words.end());
            std::vector<char*> argv;
            for (auto& w : store) argv.push_back(w.data());
            argv.push_back(nullptr);
            PSTATIONARGS args;
            ASSERT_EQ(station_parse_args(static_cast<int>(store.size()), argv.data(), &args), 0);
            parsed.station = &args;
            c.check(parsed);
        } else {
            std::vector<std::string> args = {"vesko"};
            args.insert(args.end(), words.begin(), words.end());
            CVesko vesko;
            ASSERT_EQ(client_parse_args(&vesko, args), 0);
            parsed.client = &vesko;
            c.check(parsed);
        }
    }
}
