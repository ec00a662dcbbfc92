// Station start-up: the command-line table against the options record, the
// source choice, the station's defaults and window, the identity without
// authentication (MD5 checked with OpenSSL), the transport switches, and the
// program's texts and exit codes (vesko-station run as a process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/services/netenv.h"
#include "support/fake_broker_process.h"
#include "station/station.h"
#include "transport/rudp_socket.h"

// Checks station start-up at two levels: direct calls to the parser and the set-up functions, and
// whole runs of the vesko-station program judged by its output and exit status. The direct tests
// turn a command line into words with parse and look at the record it fills, or replace the engine
// clock to get exact window numbers. The program tests go through run_station, which spawns the
// binary with its standard output on a pipe and can call back once a marker text appears. The
// clock sources and auth_url are global, so a test that changes them has to put them back. Some
// program tests also need the ffmpeg command to make their media.
extern char** environ;

namespace {

// Runs the parser on a command line given as one string of blank-separated words.
int parse(const std::string& line, PSTATIONARGS* args, std::vector<std::string>* store) {
  // The words live in the caller's store, not in a local, because the tests read text fields of
  // args after parse has returned. Parsing again with the same store replaces those words.
  store->clear();
  store->push_back("vesko-station");
  size_t i = 0;
  while (i < line.size()) {
    const size_t j = line.find(' ', i);
    // Words are cut at single blanks, so a leading or doubled blank yields an empty word. An empty
    // line never enters the loop and leaves the program name as the sole word.
    store->push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // Static, so the pointer array outlives the call as well; it is refilled on each call, which
  // makes parse unfit for use from two threads.
  static std::vector<char*> argv;
  argv.clear();
  // Pointers are taken in a second pass, after the store has its final size: growing the vector
  // moves the strings, and a short string keeps its characters inside the object, so earlier
  // pointers would dangle.
  for (auto& w : *store) argv.push_back(w.data());
  argv.push_back(nullptr);
  return station_parse_args(static_cast<int>(store->size()), argv.data(), args);
}

// The positional words in order: broker, broker port, service port, channel name, source, play
// port. The .invalid domain is reserved and never resolves, and parsing succeeds without looking
// it up.
const char* kSix = "broker.invalid 3912 8907 chan src.ts 9000";

}  // namespace

TEST(StationArgs, SixWordsAndDefaults) {
  PSTATIONARGS a;
  std::vector<std::string> w;
  ASSERT_EQ(parse(kSix, &a, &w), 0);
  EXPECT_STREQ(a.opts.broker, "broker.invalid");
  EXPECT_EQ(a.opts.broker_port, 3912);
  EXPECT_EQ(a.opts.service_port, 8907);
  EXPECT_STREQ(a.opts.channel_name, "chan");
  EXPECT_STREQ(a.source, "src.ts");
  EXPECT_EQ(a.opts.play_port, 9000);
  EXPECT_STREQ(a.opts.bind_address, "0.0.0.0");
  EXPECT_STREQ(a.opts.channel_id_text, "0");
  EXPECT_EQ(a.opts.encapsulation, kEncapFf);
  EXPECT_EQ(a.opts.cut_period, 0u);
  EXPECT_EQ(a.opts.verbosity, 0);
  EXPECT_EQ(a.opts.user, nullptr);
  EXPECT_EQ(a.auth_url, nullptr);
  EXPECT_EQ(a.suffix, nullptr);
  // Words after the sixth are ignored.
  EXPECT_EQ(parse(std::string(kSix) + " extra more", &a, &w), 0);
  EXPECT_EQ(a.opts.play_port, 9000);
}

// Options are put in front of the six words, and a check on the filled record tells whether they
// took effect.
TEST(StationArgs, EveryOption) {
  struct Case {
    std::string options;
    std::function<bool(const PSTATIONARGS&)> check;
  };
  const Case cases[] = {
      {"-C", [](auto& a) { return a.opts.no_outbound == 1; }},
      {"-P", [](auto& a) { return a.private_channel == 1; }},
      {"-S", [](auto& a) { return a.s_mode == 1 && a.t_mode == 0; }},
      {"-T", [](auto& a) { return a.t_mode == 1; }},
      {"-Tx", [](auto& a) { return a.t_mode == 1; }},  // two characters count
      {"-S -T", [](auto& a) { return a.s_mode == 1 && a.t_mode == 1; }},
      {"-V", [](auto& a) { return a.opts.verbosity == 1; }},
      {"-VV", [](auto& a) { return a.opts.verbosity == 2; }},
      {"-VVV", [](auto& a) { return a.opts.verbosity == 3; }},
      {"-Vx", [](auto& a) { return a.opts.verbosity == 1; }},
      {"-VxV", [](auto& a) { return a.opts.verbosity == 1; }},
      {"-v", [](auto& a) { return a.opts.verbosity == 1; }},
      {"-vv", [](auto& a) { return a.opts.verbosity == 1; }},
      {"-a http://auth.invalid/x", [](auto& a) { return std::string(a.auth_url) == "http://auth.invalid/x"; }},
      {"-b 127.0.0.1", [](auto& a) { return std::string(a.opts.bind_address) == "127.0.0.1"; }},
      {"-c abcdefg", [](auto& a) { return std::string(a.access_code) == "abcdefg"; }},
      {"-d", [](auto& a) { return a.opts.debug == 1; }},
      {"-e ts", [](auto& a) { return a.opts.encapsulation == kEncapTs; }},
      {"-e ps", [](auto& a) { return a.opts.encapsulation == kEncapPs; }},
      {"-e z288", [](auto& a) { return a.opts.encapsulation == kEncapZ288; }},
      {"-e sf", [](auto& a) { return a.opts.encapsulation == kEncapSf; }},
      {"-e shout", [](auto& a) { return a.opts.encapsulation == kEncapShout; }},
      {"-e ts -e nonsense", [](auto& a) { return a.opts.encapsulation == kEncapTs; }},
      {"-e ff", [](auto& a) { return a.opts.encapsulation == kEncapFf; }},
      {"-f 10.1.2.3", [](auto& a) { return std::string(a.opts.announce_address) == "10.1.2.3"; }},
      {"-i 0x10", [](auto& a) { return std::string(a.opts.channel_id_text) == "0x10"; }},
      {"-l", [](auto& a) { return a.opts.repeat == 1; }},
      {"-p", [](auto& a) { return a.opts.player_public == 1; }},
      {"-q", [](auto& a) { return a.opts.player_public == 2; }},
      {"-r echo", [](auto& a) { return std::string(a.opts.feeder_source) == "echo"; }},
      {"-s 0", [](auto& a) { return a.opts.cut_period == 0; }},
      {"-s 0x3e8", [](auto& a) { return a.opts.cut_period == 1000; }},
      {"-u alice:se:cret", [](auto& a) {
         // The split is at the first colon, so a password may hold colons itself: "alice:se:cret"
         // gives "alice" and "se:cret".
         return std::string(a.opts.user) == "alice" && std::string(a.opts.password) == "se:cret";
       }},
      {"-u bob", [](auto& a) {
         // Without a colon the password must be an empty string and not null, as a std::string is
         // built from it here.
         return std::string(a.opts.user) == "bob" && std::string(a.opts.password).empty();
       }},
      {"-x .example.test", [](auto& a) { return std::string(a.suffix) == ".example.test"; }},
      {"-C -P -l -d", [](auto& a) {
         return a.opts.no_outbound && a.private_channel && a.opts.repeat && a.opts.debug;
       }},
  };
  for (const auto& c : cases) {
    // A new record for each case, so no option carries over from the case before.
    PSTATIONARGS a;
    std::vector<std::string> w;
    ASSERT_EQ(parse(c.options + " " + kSix, &a, &w), 0) << c.options;
    EXPECT_TRUE(c.check(a)) << c.options;
    // Shows that the option took exactly its own words. If a value such as "0x10" were left among
    // the positional words, they would all shift by one and 3912 would stand in the service port's
    // place.
    EXPECT_EQ(a.opts.service_port, 8907) << c.options;
  }
}

TEST(StationArgs, SfSourceForcesItsEncapsulation) {
  PSTATIONARGS a;
  std::vector<std::string> w;
  ASSERT_EQ(parse("-e ts b 1 2 n sf://x 3", &a, &w), 0);
  EXPECT_EQ(a.opts.encapsulation, kEncapSf);
}

// Each line must make the parser return 1, the code for showing the usage text. The cases cover
// the word count, unknown or incomplete options, and numbers out of range or with trailing
// characters.
TEST(StationArgs, UsageCases) {
  const char* cases[] = {
      "b 1 2 n src",                      // five words
      "",                                 // nothing
      "-z " "b 1 2 n src 3",              // unknown letter
      "- b 1 2 n src 3",                  // no letter
      "-C b 1 2 n src",                   // options leave five words
      "-C -C -C -C -C -C -i",             // the value is missing
      "-s 1 b 1 2 n src 3",               // a cut period the cutter cannot carry
      "-s 010 b 1 2 n src 3",             // octal 8: too short
      "-s 449 b 1 2 n src 3",             // too short: the window does not fill
      "-s 1001 b 1 2 n src 3",            // too long: the cuts fall behind the source
      "-s 2000 b 1 2 n src 3",
      "-s 0x100000000 b 1 2 n src 3",     // above 32 bits
      "-b 255.255.255.255.255.255.255.2555 b 1 2 n src 3",  // 32 characters: longer than the field
      "b 1 99999 n src 3", "b 1 -1 n src 3", "b 1 abc n src 3", "b 1 0 n src 3",  // service ports
      "b 1 2 n src 0", "b 1 2 n src 65536", "b 1 2 n src 3x",                     // play ports
      "b 65536 2 n src 3", "b x 2 n src 3",                                     // broker ports
  };
  for (const char* line : cases) {
    PSTATIONARGS a;
    std::vector<std::string> w;
    EXPECT_EQ(parse(line, &a, &w), 1) << line;
  }
  // The accepted neighbours of the refused values: a cut period is either 0 or within 450 to 1000,
  // so 449 and 1001 fail above while both ends pass here. The port limits 65535 and 1 pass in the
  // same way.
  PSTATIONARGS a;
  std::vector<std::string> w;
  EXPECT_EQ(parse("-s 450 b 1 2 n src 3", &a, &w), 0);
  EXPECT_EQ(parse("-s 1000 b 1 2 n src 3", &a, &w), 0);
  EXPECT_EQ(parse("-s 0 b 1 2 n src 3", &a, &w), 0);
  EXPECT_EQ(parse("b 0 65535 n src 1", &a, &w), 0);  // broker port 0: the default port
  EXPECT_EQ(a.opts.service_port, 65535);
  EXPECT_EQ(a.opts.play_port, 1);
}

TEST(StationArgs, SourceChoiceAndHttpSplit) {
  struct Kind {
    const char* source;
    int32_t encap;
    int kind;
  } kinds[] = {{"http://h:8000/live", kEncapFf, kSourceFfmpeg},
               {"1.2.3.4:5000", kEncapFf, kSourceFfmpeg},
               {"rtmp://h/app", kEncapFf, kSourceFfmpeg},
               {"http://h:8000/live", kEncapTs, kSourceHttpTs},
               {"http://h:8000/live", kEncapPs, kSourceHttpPs},
               {"http://h/live", kEncapShout, kSourceHttpGeneric},
               {"http://h/live", kEncapZ288, kSourceHttpGeneric},
               {"http://h/live", kEncapSf, kSourceHttpGeneric},
               {"1.2.3.4:5000", kEncapTs, kSourceRawTcp},
               {"127.0.0.1:29100", kEncapZ288, kSourceRawTcp},
               {"/tmp/a.ts", kEncapTs, kSourceFile},
               {"list.zql", kEncapZ288, kSourceFile},
               {"12345", kEncapTs, kSourceFile}};
  for (const auto& k : kinds) EXPECT_EQ(station_source_kind(k.source, k.encap), k.kind) << k.source;

  // The path comes back without its leading slash and keeps its query, and the port falls back to
  // "80". An empty host still counts as a successful split.
  struct Split {
    const char* source;
    const char *host, *port, *path;
  } splits[] = {{"http://host:8000/live", "host", "8000", "live"},
                {"http://host/live", "host", "80", "live"},  // the host ends at '/'
                {"http://host", "host", "80", ""},
                {"http://host:8000", "host", "8000", ""},
                {"http://host:8000/a/b?c", "host", "8000", "a/b?c"},
                {"http://:81/x", "", "81", "x"}};
  for (const auto& s : splits) {
    std::string host, port, path;
    ASSERT_TRUE(station_split_http_source(s.source, &host, &port, &path));
    EXPECT_EQ(host, s.host) << s.source;
    EXPECT_EQ(port, s.port) << s.source;
    EXPECT_EQ(path, s.path) << s.source;
  }
  std::string h, p, q;
  EXPECT_FALSE(station_split_http_source("rtmp://x", &h, &p, &q));
}

// --- Start-up pieces

namespace {
// The clock takes plain function pointers, which cannot carry state, so the time they report has
// to be a global.
std::atomic<uint64_t> fake_ms{0};
uint64_t fake_source() { return fake_ms.load(); }
}  // namespace

TEST(StationInit, DefaultsAndWindowFollowTheEngineClock) {
  // A cut period of 0 selects the default of 498 ms, while 1000 is used as given. The expected
  // period drives the block time, the window step and the window start below.
  struct Case {
    uint32_t cut, period;
  } cases[] = {{0, 498}, {1000, 1000}};
  for (const auto& c : cases) {
    fake_ms = 1'700'000'000'123ull;
    // The fake time stands still between calls, so the clock_now() read after station_reset_window
    // equals the time that function saw and the comparisons can be exact.
    clock_set_sources(fake_source, fake_source);
    auto local = std::make_unique<PLOCAL>();
    auto ch = std::make_unique<PCHANNEL>();
    ASSERT_EQ(station_set_defaults(ch.get(), local.get(), c.cut), 0);
    EXPECT_EQ(ch->role, kRoleOrigin);
    EXPECT_EQ(ch->block_time_ms, c.period);
    EXPECT_EQ(ch->cut_period_ms, c.period);
    // One window step spans two blocks: 996 ms for the default period, 2000 ms for a period of
    // 1000.
    EXPECT_EQ(ch->window_step_ms, 2 * c.period);
    EXPECT_EQ(ch->target_peers, 9u);
    EXPECT_EQ(ch->max_links, 15u);
    EXPECT_EQ(ch->map_spacing_fast, 2u);
    EXPECT_EQ(ch->map_spacing_slow, 2u);
    EXPECT_EQ(ch->first_map_delay, 16u);
    EXPECT_EQ(ch->copy_spacing_ms, 2000u);
    EXPECT_EQ(ch->copy_free_offset, 48u);
    EXPECT_EQ(ch->ring_length_default, 112u);
    EXPECT_EQ(ch->buffer_ratio_default, 100u);
    EXPECT_EQ(ch->source_timeout_s, 35u);
    EXPECT_EQ(ch->status_interval_ms, 20000u);
    EXPECT_EQ(ch->no_input_timeout_ms, 120000u);
    EXPECT_EQ(ch->source_idle_ms, 20000u);
    EXPECT_EQ(ch->drift_check_interval_ms, 100000u);
    EXPECT_EQ(ch->drift_limit_ms, 15000u);
    EXPECT_EQ(ch->fill_high, 80u);
    EXPECT_EQ(ch->peer_request_fast_ms, 1000u);
    EXPECT_EQ(ch->peer_request_slow_ms, 20000u);
    EXPECT_EQ(ch->prune_interval_ms, 5000u);
    EXPECT_EQ(ch->dropped_hold_ms, 40000u);
    EXPECT_EQ(ch->status_query_ms, 60000u);
    EXPECT_EQ(ch->candidate_lifetime_ms, 90000u);
    EXPECT_EQ(ch->peer_list_ms, 60000u);
    EXPECT_EQ(ch->candidate_limit, 150u);
    EXPECT_EQ(ch->sched_tick_ms, 0u);
    EXPECT_EQ(ch->media_sequence, -1);
    // The input queue starts at 384 KiB with a limit of 1 MiB; the side queue starts at 64 KiB.
    EXPECT_EQ(ch->input_queue.capacity, 393216);
    EXPECT_EQ(ch->input_queue.limit, 1048576);
    EXPECT_EQ(ch->side_queue.capacity, 65536);
    EXPECT_NE(ch->ts_segments, nullptr);
    EXPECT_NE(ch->rudp_host, nullptr);
    EXPECT_NE(local->flags & kLocalOrigin, 0u);
    EXPECT_STREQ(ch->app_name, "linux:originator");

    station_reset_window(ch.get());
    const uint32_t now = clock_now();
    // The window start is the clock divided by the period, so block numbers follow from time
    // alone. The next cut lies 107 blocks ahead, five short of the 112-block ring, and the ring
    // offset is the start modulo 112.
    EXPECT_EQ(ch->window_start, now / c.period);
    EXPECT_EQ(ch->next_cut_block, ch->window_start + 107);
    EXPECT_EQ(ch->ring_offset, ch->window_start % 112);
    EXPECT_EQ(ch->last_window_step, now);
    EXPECT_EQ(ch->last_cut_time, now);
    EXPECT_EQ(ch->last_drift_check, now);
    // The window follows the clock.
    fake_ms += 10ull * c.period;
    // A second reset must recompute the start from the clock, which has moved on by ten periods,
    // and not keep the earlier value.
    station_reset_window(ch.get());
    EXPECT_EQ(ch->window_start, clock_now() / c.period);

    // The test releases the side queue, the segment table and the RUDP host itself after
    // station_destroy. The table goes through free() and the host through delete, and the two must
    // not be swapped.
    station_destroy(ch.get());
    buf_free(&ch->side_queue);
    free(ch->ts_segments);
    delete ch->rudp_host;
  }
  // Ends the use of the fake source, which would otherwise stay in force for the tests that
  // follow.
  clock_set_sources(nullptr, nullptr);
}

TEST(StationInit, IdentityWithoutAuthentication) {
  auto local = std::make_unique<PLOCAL>();
  auto ch = std::make_unique<PCHANNEL>();
  local->public_ip = inet_addr("240.240.240.241");  // byte 2 0xF0: bits 0x80 and 0x01 matter
  // With no authentication URL the station makes its own identity, so null user and password are
  // accepted here.
  auth_url = nullptr;
  ASSERT_EQ(station_authenticate(ch.get(), local.get(), nullptr, nullptr, 0), 0);
  // The last two bytes, high byte first, are 0x028F = 655, the same number as the protocol version
  // checked below.
  const uint8_t user[8] = {0, 0, 0, 0, 0, 0, 0x02, 0x8F};
  EXPECT_EQ(memcmp(local->user_id, user, 8), 0);
  // The first four bytes are the public address in network order. Byte 7 repeats byte 2 with bits
  // 0x80 and 0x01 cleared: 0xF0 & 0x7E = 0x70.
  const uint8_t* id = local->peer_id;
  EXPECT_EQ(id[0], 240);
  EXPECT_EQ(id[1], 240);
  EXPECT_EQ(id[2], 0xF0);  // bit 0x80 set again after the key was made
  EXPECT_EQ(id[3], 241);
  EXPECT_EQ(id[7], 0x70);  // byte 2 without 0x80 and 0x01
  EXPECT_EQ(local->protocol_version, 655);
  EXPECT_EQ(ch->authenticated, 0u);
  // The key: MD5 of the id as it was before bit 0x80 was set, and the constant.
  uint8_t in[16];
  memcpy(in, id, 8);
  // Puts byte 2 back to its value at hashing time: 0xF0 & 0x7F = 0x70. Hashing the finished id
  // would give another key.
  in[2] &= 0x7F;
  memcpy(in + 8, SETTINGS_SESSION_KEY_CONSTANT.data(), 8);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  ASSERT_EQ(EVP_Digest(in, sizeof in, digest, &digest_len, EVP_md5(), nullptr), 1);
  ASSERT_EQ(digest_len, 16u);
  // The session key is the first half of the 16-byte digest.
  EXPECT_EQ(memcmp(local->session_key, digest, 8), 0);

  // Two stations started in the same millisecond get different ids.
  fake_ms = 1'700'000'000'000ull;
  clock_set_sources(fake_source, fake_source);
  int same = 0;
  uint8_t first[8], key[8];
  station_make_random_id(local.get(), first, key);
  for (int i = 0; i < 8; ++i) {
    uint8_t other[8];
    station_make_random_id(local.get(), other, key);
    if (memcmp(first, other, 8) == 0) ++same;
  }
  // One match among the eight further ids is tolerated; a second one fails the test.
  EXPECT_LT(same, 2);
  clock_set_sources(nullptr, nullptr);
}

TEST(StationInit, AuthenticationFailureGivesMinus102) {
  auto local = std::make_unique<PLOCAL>();
  auto ch = std::make_unique<PCHANNEL>();
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without leaving the machine.
  auth_url = "http://127.0.0.1:1/login";
  testing::internal::CaptureStdout();
  EXPECT_EQ(station_authenticate(ch.get(), local.get(), "u", "p", 1), -102);
  const std::string out = testing::internal::GetCapturedStdout();
  // Reset before the remaining checks, since the URL is global and would send later tests down the
  // authentication path.
  auth_url = nullptr;
  EXPECT_NE(out.find("Can't connect to service provider 1: -"), std::string::npos);
  EXPECT_NE(out.find("Can't connect to service provider 2: -"), std::string::npos);
  // The version stays at its initial 0: a failed login must not leave a half-made identity.
  EXPECT_EQ(local->protocol_version, 0);
}

TEST(StationInit, SwitchesAfterStartUpSWins) {
  // The low bits tell the modes apart, 0x51 by default, 0x52 for -T and 0x54 for -S. With both
  // switches 0x54 results in either order, so precedence is fixed and not a matter of which came
  // last.
  struct Case {
    std::string options;
    uint32_t nat;
  } cases[] = {{"", 0x51}, {"-T", 0x52}, {"-S", 0x54}, {"-S -T", 0x54}, {"-T -S", 0x54}};
  for (const auto& c : cases) {
    PSTATIONARGS a;
    std::vector<std::string> w;
    // The joining blank is added only when there are options: a leading blank would become an
    // empty word and shift the six that follow.
    ASSERT_EQ(parse((c.options.empty() ? "" : c.options + " ") + kSix, &a, &w), 0);
    auto local = std::make_unique<PLOCAL>();
    // Must come before station_apply_switches, which changes the NAT type this call sets.
    ASSERT_EQ(netenv_start(local.get()), 0);  // the offline defaults: 0x51
    station_apply_switches(local.get(), a);
    EXPECT_EQ(local->nat_type, c.nat) << c.options;
  }
}

// --- The program

namespace {

// A TCP and UDP port on 127.0.0.1 that nothing uses right now.
int free_port() {
  // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket
  // is closed so that the station can bind the port; nothing reserves it in between. Ports above
  // 65035 are passed over and another is asked for.
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    const int port = ntohs(a.sin_port);
    if (port + 500 < 65536) return port;
  }
}

// A process ended by SIGINT gives 130 and one ended by SIGKILL gives 137, so a death by signal can
// be told from a normal exit. The status stays -1 until the process has been collected.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
};

// Starts vesko-station with the words; calls during(pid) once the output
// holds `marker` (when given), then collects its output until it ends.
RunResult run_station(const std::vector<std::string>& words,
                      const std::function<void(pid_t)>& during = nullptr,
                      const std::string& marker = "\n", int limit_ms = 25000) {
  std::string program = std::string(VESKO_BIN_DIR) + "/vesko-station";
  std::vector<char*> argv{program.data()};
  // posix_spawn wants writable character pointers, so the constant words are copied; the copy must
  // outlive the spawn call.
  std::vector<std::string> copy = words;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output goes to the pipe and standard input reads /dev/null, so the station cannot
  // wait on a terminal. Standard error is left alone, and its text never appears in the collected
  // output.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end: while it is open, read() never reports the end of the
  // output and the loop would run to the deadline.
  close(fds[1]);
  RunResult r;
  bool called = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The short timeout keeps the deadline check running while the station is silent. When the
    // station closes its output, poll reports the hang-up and read returns 0, which ends the loop.
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    // The search covers all output so far, so a marker split over two reads is still found. The
    // flag limits the callback to one call; the default marker means the first complete line.
    if (during && !called && r.out.find(marker) != std::string::npos) {
      called = true;
      during(pid);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the waitpid below is sure to return even for a station that
      // hangs.
      kill(pid, SIGKILL);
      ADD_FAILURE() << "vesko-station did not end";
      break;
    }
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Compared byte for byte with the program's output, so spacing and line breaks count.
const char* kUsage =
    "Usage:\n"
    "./vesko-station [-TP] [-i ID] [-b ipaddr] [-u username:password] [-x suffixname] [-a "
    "http://auth_url] [-e encap] <broker> <broker_port> <service_port> <name> <streaming_source> "
    "<play_port>\n"
    "\n"
    "  -T                    Force to use TCP as the transport protocol\n"
    "  -P                    Register channel as a private channel\n"
    "  -u username:password  Username and password for authentication\n"
    "  -i ID                 ID of the program. If no, server will generate it.\n"
    "  -b ipaddr             Bind to an IP address if you have multiple interfaces\n"
    "  -x suffixname         Set the suffix name of the provider\n"
    "  -a https://auth_url    The authentication URL\n"
    "  -e encap              Encapsulation. Streaming encapsulation. \"ps|ts|ff\"\n"
    "  broker                Broker address\n"
    "  broker_port           Broker port\n"
    "  service_port          Service port\n"
    "  name                  Program name\n"
    "  streaming_source\n"
    "   [http|rtmp]://host:port     Connect to address:port to receive a http stream server's "
    "data\n"
    "  play_port             Play the stream on this port\n";

// The "%s" is expected literally in the output: this string is never used as a format.
const std::string kBanner =
    std::string("[Initing]: vesko.655.281f68e1%s -- tech provider: ") + SETTINGS_PROVIDER_ADDRESS +
    " -- Jun  2 2020\n";

}  // namespace

// Four different parse failures must all print the same text and nothing else on standard output.
// The first line starts with the full path, because run_station passes that as argv[0].
TEST(StationProgram, UsageTextAndExitOne) {
  const std::string program = std::string(VESKO_BIN_DIR) + "/vesko-station";
  const std::vector<std::vector<std::string>> lines = {
      {"b", "1", "2", "n", "src"}, {"-z", "b", "1", "2", "n", "src", "3"},
      {"-C", "-C", "-C", "-C", "-C", "-C", "-i"}, {"-s", "1", "b", "1", "2", "n", "src", "3"}};
  for (const auto& words : lines) {
    const RunResult r = run_station(words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, program + ".release.30 - 6.5.5 - Jun  2 2020 12:03:26\n" + kUsage);
  }
}

TEST(StationProgram, FailedAuthenticationEndsWith253) {
  const RunResult r = run_station({"-a", "http://127.0.0.1:1/login", "-u", "u:p", "127.0.0.1", "1",
                             "39001", "chan", "/nonexistent.ts", "39002"});
  EXPECT_EQ(r.status, 253);
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  const std::string tail =
      "Service not available. Quit!\n"
      "Initial error\n";
  // Without this length check the subtraction in the next line could wrap below zero.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  // Both lines carry the authentication client's (negative) result.
  const size_t one = r.out.find("Can't connect to service provider 1: -");
  ASSERT_NE(one, std::string::npos) << r.out;
  const size_t eol = r.out.find('\n', one);
  // The offset 37 is the searched text without its minus sign, so the code keeps its sign. The
  // second line must carry the same code, and is searched for from the end of the first, which
  // also fixes their order.
  const std::string code = r.out.substr(one + 37, eol - one - 37);
  EXPECT_NE(r.out.find("Can't connect to service provider 2: " + code + "\n", eol), std::string::npos)
      << r.out;
}

TEST(StationProgram, SigintEndsTheStationWithStatusZero) {
  // A broker that answers, so the loop runs until the signal.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string broker = std::string(VESKO_BIN_DIR) + "/fake-broker";
  std::vector<char*> bargv{const_cast<char*>(broker.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t bpid = 0;
  ASSERT_EQ(posix_spawn(&bpid, broker.c_str(), &fa, nullptr, bargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, a broker that dies before its first line makes the read
  // below end instead of blocking.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
  // Skips the five characters of "PORT " to leave the number the broker announced.
  const std::string port = line.substr(5);

  // The signal goes out once the station has passed its start-up (the
  // handlers are set before the run loop registers and before a file source
  // is announced).
  auto interrupt = [](pid_t pid) { kill(pid, SIGINT); };
  // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/vesko-station-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ts = std::string(dir) + "/src.ts";
  // Ten seconds at 25 frames a second, with a key frame at least every 25 frames, thus one a
  // second.
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -pix_fmt yuv420p "
      "-c:v libx264 -g 25 -t 10 -f mpegts " + ts;
  ASSERT_EQ(system(make.c_str()), 0);
  const RunResult r = run_station({"127.0.0.1", port, std::to_string(free_port()), "chan", ts,
                                   std::to_string(free_port())},
                                  interrupt, "[Start]: ");
  unlink(ts.c_str());
  rmdir(dir);
  // Status 0 shows that the signal was handled and the station ended in order; an unhandled SIGINT
  // would give 130.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;

  // A file source with -e ts: the port printed comes from the service port's
  // last digit.
  const int service = 30007;
  const RunResult f = run_station({"-e", "ts", "127.0.0.1", port, std::to_string(service), "chan",
                                   "/nonexistent.ts", std::to_string(free_port())},
                                  interrupt, "load_file :");
  // The missing file may end the station before the signal does.
  EXPECT_TRUE(f.status == 0 || f.status == 2) << f.status << f.out;
  EXPECT_NE(f.out.find("load_file :29007\n"), std::string::npos) << f.out;
  kill(bpid, SIGTERM);
  waitpid(bpid, nullptr, 0);
}

// A run that ends before its loop begins ends on an error stop code: the
// "[Stop]" line carries it and the program exits with status 2.
TEST(StationProgram, SetUpFailuresEndWithStatusTwo) {
  char dir[] = "/tmp/vesko-station-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ts = std::string(dir) + "/src.ts";
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -pix_fmt yuv420p "
      "-c:v libx264 -g 25 -t 20 -f mpegts " + ts;
  ASSERT_EQ(system(make.c_str()), 0);
  // A play port that is taken.
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string taken = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::vector<std::string> words;
    const char* stop;
  };
  // The first case has a broker name that cannot resolve and stops on -100. The second has the
  // taken play port and stops on -101.
  const Case cases[] = {
      {{"broker.invalid", "1", std::to_string(free_port()), "chan", ts, std::to_string(free_port())},
       "[Stop]: -100\n"},
      {{"-b", "127.0.0.1", "127.0.0.1", "1", std::to_string(free_port()), "chan", ts, taken},
       "[Stop]: -101\n"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    // No callback is given, so the station has to end by itself, within 60 seconds instead of the
    // default 25.
    const RunResult r = run_station(c.words, nullptr, "\n", 60000);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.stop), std::string::npos) << r.out;
    // The precision is one less than the length of the stop text, which leaves out its newline.
    printf("%.*s: %.1f s\n", static_cast<int>(strlen(c.stop)) - 1, c.stop,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  close(blocker);
  unlink(ts.c_str());
  rmdir(dir);
}

// How the source ended decides the exit status: a source that fails (a file
// or playlist that is not there, an HTTP source whose host does not resolve)
// ends the channel on -110 and the program with 2, as every start that never
// carries a stream; a file played to its end exits with 0.
TEST(StationProgram, ExitStatusFollowsHowTheSourceEnded) {
  FakeBroker broker;
  ASSERT_TRUE(broker.ok());
  char dir[] = "/tmp/vesko-station-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string mp3 = std::string(dir) + "/short.mp3";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440 -t 3 -c:a libmp3lame "
                           "-b:a 128k " + mp3;
  ASSERT_EQ(system(make.c_str()), 0);
  const std::string bport = std::to_string(broker.port());
  struct Case {
    std::vector<std::string> encap_and_source;
    int status;
    const char* stop;
  };
  // The four missing or unresolvable sources must give status 2 for different encapsulations and
  // source kinds. The three-second MP3 is the counterpart that plays to its end and stops on 0.
  const Case cases[] = {
      {{"-e", "z288", "/nonexistent.mp3"}, 2, "[Stop]: -110\n"},
      {{"-e", "ts", "/nonexistent.ts"}, 2, "[Stop]: -110\n"},
      {{"-e", "z288", "/nonexistent.zql"}, 2, "[Stop]: -110\n"},
      {{"-e", "ts", "http://source.invalid:8000/live"}, 2, "[Stop]: -110\n"},
      {{"-e", "z288", mp3}, 0, "[Stop]: 0\n"},
  };
  for (const auto& c : cases) {
    // Puts the option pair in front and the source, the third entry of the case, in its place
    // between the channel name and the play port.
    std::vector<std::string> words = {c.encap_and_source[0], c.encap_and_source[1], "127.0.0.1", bport,
                                      std::to_string(free_port()), "chan", c.encap_and_source[2],
                                      std::to_string(free_port())};
    const RunResult r = run_station(words, nullptr, "\n", 60000);
    EXPECT_EQ(r.status, c.status) << c.encap_and_source[2] << "\n" << r.out;
    EXPECT_NE(r.out.find(c.stop), std::string::npos) << c.encap_and_source[2] << "\n" << r.out;
  }
  // The file goes first, since rmdir removes only an empty directory.
  unlink(mp3.c_str());
  rmdir(dir);
}
