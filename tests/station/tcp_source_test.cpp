// The raw TCP push source and its feeder helpers: a pushed ASF stream lands
// in the input queue byte for byte; after a reconnection a replay of packets
// already received is dropped; the pid script is run without a shell, its
// file read only when it is this user's own, planted links are not followed;
// the -r command's URL is bounded and checked.
#include "station/tcp_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "station/cutter_harness.h"
#include "support/media_fixture.h"

extern char** environ;

namespace {

using cutter_harness::Station;
namespace mf = media_fixture;
using namespace std::chrono_literals;

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects (the listener may still be starting) and pushes the bytes.
bool push(int port, const std::vector<uint8_t>& bytes) {
  for (int i = 0; i < 100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      close(fd);
      return sent == bytes.size();
    }
    close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A private directory for the feeder files of one test.
std::string feeder_dir(const char* name) {
  const std::string d = mf::work_dir() + "/" + name;
  mkdir(d.c_str(), 0700);
  return d;
}

void write_script(const std::string& path, const std::string& body) {
  const std::string text = "#!/bin/sh\n" + body + "\n";
  mf::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  chmod(path.c_str(), 0700);
}

TEST(TcpSource, PushedStreamIsAppendedAndAReplayAfterReconnectionDropped) {
  SKIP_WITHOUT_FFMPEG();
  const std::string asf = mf::make("push.asf", mf::video_src(2) + "-c:v wmv2 -b:v 300k -an -f asf");
  ASSERT_FALSE(asf.empty());
  // The header and the data packets, without the index a file ends with (a
  // live feeder sends none).
  auto file = mf::read_file(asf);
  static const uint8_t kData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  size_t data_end = 0;
  for (size_t i = 0; i + 50 <= file.size() && !data_end; ++i) {
    if (memcmp(file.data() + i, kData, 16) != 0) continue;
    uint64_t size = 0;
    for (int b = 7; b >= 0; --b) size = size << 8 | file[i + 16 + size_t(b)];
    data_end = size_t(i + size);
  }
  ASSERT_GT(data_end, 10000u);
  ASSERT_LE(data_end, file.size());
  file.resize(data_end);
  const std::string dir = feeder_dir("push");
  src_feeder_set_paths(dir + "/no-such-script", dir);
  Station s(kEncapZ288);
  s.ch->source_idle_ms = 20000;
  PLOCAL local{};
  s.ch->local = &local;
  const int port = free_port();
  std::thread reader([&] { zqso_read_stream(s.ch, "127.0.0.1", port); });
  ASSERT_TRUE(push(port, file));
  for (int i = 0; i < 500 && size_t(s.queued()) < file.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s.queue_bytes() == file) << s.queued() << " of " << file.size();
  // The feeder pushes the same packets again: none lies after the last one.
  ASSERT_TRUE(push(port, file));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(size_t(s.queued()), file.size());
  s.ch->quit = 1;
  reader.join();
  EXPECT_EQ(local.id_vlc, 0);
  src_feeder_set_paths("/usr/local/bin/pid.sh", "/tmp");
}

TEST(TcpSource, ListenerThatCannotBindReturns) {
  Station s(kEncapZ288);
  PLOCAL local{};
  s.ch->local = &local;
  EXPECT_EQ(zqso_read_stream(s.ch, "not-an-address", 29100), 0);
  EXPECT_EQ(zqso_read_stream(s.ch, "127.0.0.1", 70000), 0);
}

TEST(TcpSource, FeederPidFromTheScriptsFile) {
  const std::string dir = feeder_dir("pid");
  const std::string script = dir + "/pid.sh";
  // The script gets the port as its one argument, no shell in between.
  write_script(script, "echo \"$FEEDER_PID\" > \"" + dir + "/$1\"");
  src_feeder_set_paths(script, dir);
  pid_t sleeper = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const int port = 29107;

  setenv("FEEDER_PID", std::to_string(sleeper).c_str(), 1);
  EXPECT_EQ(src_helper_pid(port), sleeper);
  struct stat st {};
  EXPECT_NE(lstat((dir + "/29107").c_str(), &st), 0) << "the pid file is left behind";

  struct Case {
    const char* text;
    int pid;
  } cases[] = {{"1", 0}, {"12abc", 0}, {"", 0}, {"-5", 0}, {"99999999", 0}};
  for (const auto& c : cases) {
    setenv("FEEDER_PID", c.text, 1);
    EXPECT_EQ(src_helper_pid(port), c.pid) << c.text;
  }

  // A link planted where the file goes is removed, never followed.
  const std::string victim = dir + "/victim";
  mf::write_file(victim, {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/29107").c_str()), 0);
  setenv("FEEDER_PID", std::to_string(sleeper).c_str(), 1);
  EXPECT_EQ(src_helper_pid(port), sleeper);
  EXPECT_EQ(mf::read_file(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

  // A file of another user is not used (needs root to make one).
  if (geteuid() == 0) {
    const std::string planted = dir + "/29108";
    mf::write_file(planted, {'4', '2'});
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_EQ(src_helper_pid(29108), 0);
    EXPECT_EQ(mf::read_file(planted), (std::vector<uint8_t>{'4', '2'}));
    unlink(planted.c_str());
  }

  // The restart ends the feeder the file names (and starts nothing without a source).
  Station s(kEncapZ288);
  PLOCAL local{};
  s.ch->local = &local;
  src_restart_helper(s.ch, port, nullptr);
  EXPECT_EQ(local.id_vlc, sleeper);
  int status = 0;
  const pid_t r = waitpid(sleeper, &status, WNOHANG);
  EXPECT_TRUE(r == -1 || (r == sleeper && WIFSIGNALED(status))) << "the feeder is still running";
  if (r == 0) {
    kill(sleeper, SIGKILL);
    waitpid(sleeper, &status, 0);
  }
  EXPECT_EQ(src_helper_pid(-1), 0);
  EXPECT_EQ(src_helper_pid(65536), 0);
  unsetenv("FEEDER_PID");
  src_feeder_set_paths("/usr/local/bin/pid.sh", "/tmp");
}

TEST(TcpSource, UrlFromTheCommandTable) {
  const std::string dir = feeder_dir("resolve");
  src_feeder_set_paths(dir + "/pid.sh", dir);
  struct Case {
    const char* command;
    int result;
    size_t length;  // of the URL
  } cases[] = {
      {"echo http://127.0.0.1:9/feed.asf", 0, 27},
      {"printf 'mms://127.0.0.1/live\\r\\n\\n'", 0, 20},
      {"echo short", -1, 0},
      {"printf 'http://%0300d' 0", 0, 255},          // bounded to the URL buffer
      {"echo a; echo http://127.0.0.1:9/feed", -1, 0},  // two lines: no URL
      {"exit 3", -1, 0},
  };
  for (const auto& c : cases) {
    char url[kFeederUrlMax];
    EXPECT_EQ(src_resolve_by_command(c.command, 29109, url), c.result) << c.command;
    if (c.result == 0) {
      EXPECT_EQ(strlen(url), c.length) << c.command;
    }
  }
  char url[kFeederUrlMax];
  EXPECT_EQ(src_resolve_by_command(nullptr, 29109, url), -1);
  EXPECT_EQ(src_resolve_by_command("echo http://127.0.0.1/x", 0, url), -1);
  src_feeder_set_paths("/usr/local/bin/pid.sh", "/tmp");
}

}  // namespace
