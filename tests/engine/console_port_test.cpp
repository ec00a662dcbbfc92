// The console and the status query over a real play port (the ring
// harness), with raw sockets: routing by the access word, replies, the
// run-time access word, and bad, oversized or never-ending input.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "engine/play/console.h"
#include "engine/play/stream_out.h"
#include "player_harness.h"

using namespace player_harness;

namespace {

const std::vector<SourceBlock>& blocks() {
  static auto* b = new std::vector<SourceBlock>(cut_blocks(read_file(source_ts(20))));
  return *b;
}

std::unique_ptr<Harness> make() {
  static std::string ts = read_file(source_ts(20));
  auto h = std::make_unique<Harness>(blocks(), ts, Harness::Options{});
  EXPECT_TRUE(h->start());
  return h;
}

std::string name_of(uint16_t port) {
  return {static_cast<char>('0' + (port / 10) % 10), static_cast<char>('0' + (port / 100) % 10),
          static_cast<char>('0' + (port / 1000) % 10)};
}

// Sends `bytes` in one piece and reads for `ms`.
std::string exchange(uint16_t port, const std::string& bytes, int ms, bool* closed) {
  int fd = connect_local(port);
  if (fd < 0) return "connect failed";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got = read_for(fd, ms, closed);
  close(fd);
  return got;
}

TEST(ConsolePort, StatusQueries) {
  auto h = make();
  uint32_t fill = 0;
  for (int i = 0; i < 200 && fill < 50; i++) {
    usleep(10000);
    h->with_channel([&](PCHANNEL* ch) { fill = ch->fill; });
  }
  struct Case {
    std::string bytes;
    std::string want;  // "#" : the fill's digits
    bool closes;
  } cases[] = {
      {"state\nS", "#", false},
      {"stateS\n", "", false},  // the letter went with the opening line
      {"state\np", "1", false},
      {"state\nP", "1", false},  // the only player
      {"state\nang", "0550\n", false},
      {"state\nq", "", true},
      {"state\nxyzq", "", true},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string got = exchange(h->port(), c.bytes, 400, &closed);
    if (c.want == "#") {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.find_first_not_of("0123456789"), std::string::npos) << got;
      h->with_channel([&](PCHANNEL* ch) { fill = ch->fill; });
      EXPECT_NEAR(atoi(got.c_str()), static_cast<int>(fill), 3);
    } else {
      EXPECT_EQ(got, c.want) << c.bytes;
    }
    EXPECT_EQ(closed, c.closes) << c.bytes;
  }
  // With a stream player connected, P answers "0".
  int viewer = connect_local(h->port());
  send(viewer, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
  for (int i = 0; i < 100 && h->player_count() < 1; i++) usleep(10000);
  bool closed = false;
  EXPECT_EQ(exchange(h->port(), "state\nP", 400, &closed), "0");
  close(viewer);
}

TEST(ConsolePort, StatusLineAndStop) {
  auto h = make();
  bool closed = false;
  std::string line = exchange(h->port(), "state\ns", 400, &closed);
  ASSERT_EQ(line.size(), 6u + 8 + 8 + 10 + 10 + 6 + 1) << line;
  EXPECT_EQ(line.back(), '\n');
  // K over 127.0.0.1 raises the channel's stop flag.
  exchange(h->port(), "state\nK", 300, &closed);
  int stopped = 0;
  h->with_channel([&](PCHANNEL* ch) { stopped = ch->stopped; });
  EXPECT_EQ(stopped, 1);
}

TEST(ConsolePort, ConsoleCommands) {
  auto h = make();
  const std::string word = settings_console_word() + name_of(h->port()) + "c";
  struct Case {
    std::string bytes;
    std::string want_prefix;
    bool closes;
  } cases[] = {
      {word + "h", "\n\n", false},
      {word + "xyz\r\n h", "\n\n", false},  // other bytes are ignored
      {word + "q", "", true},
      {word + "k0011223344556677", "0011223344556677", false},
      {word + "k0011", "", true},          // the id has not all arrived
      {word + "kzz11223344556677", "", true},
      {word + "s", "Channel: zeq://", false},
      {word + "p", "\n", false},            // no links
      {word + "b", "0  ", false},
  };
  for (const auto& c : cases) {
    bool closed = false;
    std::string got = exchange(h->port(), c.bytes, 400, &closed);
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.bytes;
    if (c.want_prefix.empty()) {
      EXPECT_EQ(got, "") << c.bytes;
    }
    EXPECT_EQ(closed, c.closes) << c.bytes;
  }
}

TEST(ConsolePort, AccessWordRouting) {
  auto h = make();
  const std::string name = name_of(h->port());
  std::string other = name;
  other[0] = other[0] == '9' ? '0' : static_cast<char>(other[0] + 1);
  bool closed = false;
  // Another port's digits, or the word in pieces: not a console (the plain
  // stream's head comes back).
  EXPECT_EQ(exchange(h->port(), "quandor" + other + "ch", 300, &closed).substr(0, 15), "HTTP/1.1 200 OK");
  {
    int fd = connect_local(h->port());
    send(fd, "quan", 4, MSG_NOSIGNAL);
    usleep(100000);
    std::string rest = "dor" + name + "ch";
    send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string got = read_for(fd, 300, &closed);
    close(fd);
    EXPECT_NE(got, "\n\n");
  }
  // A run-time word replaces the built-in one.
  settings_set_console_word("longer-Secret_word");
  EXPECT_EQ(exchange(h->port(), "longer-Secret_word" + name + "ch", 300, &closed), "\n\n");
  EXPECT_NE(exchange(h->port(), "quandor" + name + "ch", 300, &closed), "\n\n");
  EXPECT_NE(exchange(h->port(), "longer-Secret_wore" + name + "ch", 300, &closed), "\n\n");
  settings_set_console_word(SETTINGS_CONSOLE_WORD_DEFAULT);
  EXPECT_EQ(exchange(h->port(), "quandor" + name + "ch", 300, &closed), "\n\n");
}

// A console fed without end: one byte per turn while the backlog is short;
// a backlog beyond what an operator types closes it.
TEST(ConsolePort, FloodedConsoleIsClosed) {
  auto h = make();
  int fd = connect_local(h->port());
  std::string word = settings_console_word() + name_of(h->port()) + "c";
  send(fd, word.data(), word.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 100 && h->player_count() < 1; i++) usleep(10000);
  std::string junk(1 << 16, 'x');
  bool closed = false;
  for (int i = 0; i < 64 && !closed; i++) {
    if (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE) break;
    read_for(fd, 20, &closed);
  }
  for (int i = 0; i < 300 && h->player_count() > 0; i++) usleep(10000);
  EXPECT_EQ(h->player_count(), 0);
  close(fd);
}

// A console that asks for pages and never reads them is closed once its
// socket takes nothing more.
TEST(ConsolePort, ConsoleThatNeverReadsIsClosed) {
  auto h = make();
  // The small buffer is set before connecting: set after, the window already
  // offered lets the port's own buffer grow to hold every page asked for, and
  // on a loaded machine the socket never refused one.
  int fd = connect_local(h->port(), 4096);
  std::string word = settings_console_word() + name_of(h->port()) + "c";
  send(fd, word.data(), word.size(), MSG_NOSIGNAL);
  std::string many(4000, 's');
  send(fd, many.data(), many.size(), MSG_NOSIGNAL);
  // The kernel may grow the port's send buffer to megabytes while pages come
  // slowly (a loaded machine turns the loop less often), so the asking goes
  // on, 200 letters every 100 ms, far below the flood limit, until the
  // socket refuses a page.
  std::string more(200, 's');
  for (int i = 0; i < 3000 && h->player_count() > 0; i++) {
    if (i % 10 == 9) send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    usleep(10000);
  }
  EXPECT_EQ(h->player_count(), 0);
  close(fd);
}

}  // namespace

namespace {

// The console rule on one end of a socket pair, for a player whose peer
// address is `address` (host order).
int sniff_console(uint32_t address, const std::string& bytes) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -99;
  send(sv[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
  PPLAYER p;
  p.descriptor = sv[0];
  p.player_address = htonl(address);
  memcpy(p.name, "098", 4);
  int r = console_sniff_access(&p);
  close(sv[0]);
  close(sv[1]);
  return r;
}

// The built-in word opens the console only for peers in 127.0.0.0/8; a word
// the operator set opens it for any peer.
TEST(ConsoleWord, BuiltInWordIsForLoopbackPeersOnly) {
  struct Case {
    uint32_t address;
    const char* word;  // null: the built-in one
    int want;
  } cases[] = {
      {0x7F000001, nullptr, 1}, {0x7F0A0B0C, nullptr, 1}, {0x0A000001, nullptr, 0},
      {0xC0A80001, nullptr, 0}, {0x80000001, nullptr, 0}, {0x0A000001, "operators-word", 1},
      {0x7F000001, "operators-word", 1},
  };
  for (const auto& c : cases) {
    const std::string word = c.word != nullptr ? c.word : SETTINGS_CONSOLE_WORD_DEFAULT;
    settings_set_console_word(word);
    EXPECT_EQ(sniff_console(c.address, word + "098c"), c.want) << std::hex << c.address << " " << word;
    if (c.word != nullptr) {
      EXPECT_EQ(sniff_console(c.address, "quandor098c"), 0);
    }
  }
  settings_set_console_word(SETTINGS_CONSOLE_WORD_DEFAULT);
}

// Both programs take the word from the environment: the process is run
// again with the variable set.
TEST(ConsoleWord, FromTheEnvironment) {
  const char* env = getenv(SETTINGS_CONSOLE_WORD_ENV);
  if (env != nullptr) {
    EXPECT_EQ(settings_console_word(), env);
    EXPECT_FALSE(settings_console_word_is_default());
    return;
  }
  EXPECT_TRUE(settings_console_word_is_default());
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string cmd = std::string(SETTINGS_CONSOLE_WORD_ENV) + "=Env-Word_42 " + self +
                    " --gtest_filter=ConsoleWord.FromTheEnvironment >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
