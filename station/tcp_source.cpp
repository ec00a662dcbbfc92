#include "station/tcp_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/url.h"
#include "engine/window/channel.h"
#include "engine/media/stream_probe.h"
#include "station/channel_list.h"
#include "station/input_queue.h"
#include "station/station.h"

extern char** environ;

namespace {

constexpr int kPollStepMs = 200;
constexpr uint64_t kCommandDeadlineMs = 10000;  // the pid script and the -r command
constexpr uint64_t kStopWaitMs = 3000;           // a signalled feeder has this long to end
constexpr int kChunk = 8192;

std::mutex g_paths_mutex;
std::string g_pid_script = "/usr/local/bin/pid.sh";
std::string g_pid_dir = "/tmp";
std::string g_private_dir;  // made on first use, mode 0700

bool stop_asked(const PCHANNEL* ch) { return ch->quit || ch->stopped; }

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sleep_unless_stopped(const PCHANNEL* ch, uint32_t ms) {
  const uint64_t end = clock_mono_ms() + ms;
  while (!stop_asked(ch) && clock_mono_ms() < end) sleep_ms(20);
}

bool port_valid(int32_t port) { return port >= 1 && port <= 65535; }

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Waits for a child to end, at most deadline_ms; kills its process group
// when it overruns. (With SIGCHLD ignored the child is reaped by the system
// and waitpid reports ECHILD once it is gone.)
void wait_child(pid_t pid, uint64_t deadline_ms) {
  const uint64_t end = clock_mono_ms() + deadline_ms;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (clock_mono_ms() > end) {
      log_printf("V1", "feeder command %d overran its time: killed\n", int(pid));
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    sleep_ms(10);
  }
}

// Runs argv (no shell unless argv says so) in a process group of its own,
// standard input on the null device, standard output on out_fd (or the
// null device), no other descriptor inherited; waits for it.
bool run_command(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int r = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    log_printf("V1", "cannot run %s: %s\n", args[0], strerror(r));
    return false;
  }
  wait_child(pid, kCommandDeadlineMs);
  return true;
}

// A live process of this user (never this process itself).
bool own_live_process(int pid) {
  if (pid <= 1 || pid == int(getpid())) return false;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (stat(proc.c_str(), &st) != 0) return false;
  return st.st_uid == geteuid();
}

// Reads at most max - 1 bytes of a file this process can trust: a regular
// file (no symbolic link followed) owned by this user and writable by no
// one else. The bytes read, NUL-terminated; -1 when untrusted or unreadable.
int read_trusted_file(const std::string& path, char* out, size_t max) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    log_printf("V1", "%s is not a private file of this user: not used\n", path.c_str());
    close(fd);
    return -1;
  }
  ssize_t n;
  do {
    n = read(fd, out, max - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return -1;
  out[n] = '\0';
  return int(n);
}

// Removes a stale file of this user at path; false when a file of someone
// else stands there.
bool clear_own_file(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (st.st_uid != geteuid()) {
    log_printf("V1", "%s belongs to another user: not used\n", path.c_str());
    return false;
  }
  return unlink(path.c_str()) == 0;
}

// The directory private to this process for the -r command's output.
std::string private_dir() {
  std::lock_guard<std::mutex> g(g_paths_mutex);
  if (!g_private_dir.empty()) return g_private_dir;
  std::string tmpl = g_pid_dir + "/vesko-feeder-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  g_private_dir = buf.data();
  return g_private_dir;
}

// A decimal process id with nothing but blanks around it, 2..4194304.
int parse_pid(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (end == text || errno != 0) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0' || v < 2 || v > 4194304) return 0;
  return int(v);
}

// Signals a feeder of this user to end and waits a little for it.
void stop_feeder(int pid) {
  if (!own_live_process(pid)) return;
  kill(pid, SIGTERM);
  const uint64_t end = clock_mono_ms() + kStopWaitMs;
  while (clock_mono_ms() < end) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return;
    if (r < 0 && kill(pid, 0) != 0 && errno == ESRCH) return;
    if (r < 0 && !own_live_process(pid)) return;
    sleep_ms(20);
  }
}

// A TCP socket listening on address:port with a backlog of 5, or -1.
int tcp_listen(const char* address, int32_t port) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return -1;
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (!port_valid(port) || address == nullptr || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
      bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 5) != 0) {
    close(lfd);
    return -1;
  }
  return lfd;
}

}  // namespace

int (*tcp_source_listen)(const char* address, int32_t port) = tcp_listen;

void src_feeder_set_paths(const std::string& pid_script, const std::string& pid_dir) {
  std::lock_guard<std::mutex> g(g_paths_mutex);
  g_pid_script = pid_script;
  g_pid_dir = pid_dir;
  g_private_dir.clear();
}

int src_helper_pid(int32_t port) {
  if (!port_valid(port)) return 0;
  std::string script, dir;
  {
    std::lock_guard<std::mutex> g(g_paths_mutex);
    script = g_pid_script;
    dir = g_pid_dir;
  }
  const std::string file = dir + "/" + std::to_string(port);
  // The file is made here, exclusively and private, so that nobody else can
  // have planted it; the script then writes the pid into it.
  if (!clear_own_file(file)) return 0;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  close(fd);
  run_command({script, std::to_string(port)}, -1);
  char text[17];
  const int n = read_trusted_file(file, text, sizeof text);
  unlink(file.c_str());
  if (n <= 0) return 0;
  const int pid = parse_pid(text);
  if (pid > 0 && !own_live_process(pid)) {
    log_printf("V1", "feeder pid %d is not a process of this user: not used\n", pid);
    return 0;
  }
  return pid;
}

int src_resolve_by_command(const char* command, int32_t port, char url[kFeederUrlMax]) {
  url[0] = '\0';
  if (command == nullptr || *command == '\0' || !port_valid(port)) return -1;
  const std::string dir = private_dir();
  if (dir.empty()) return -1;
  const std::string file = dir + "/" + std::to_string(port);
  unlink(file.c_str());
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The -r text is the operator's own shell command: it runs as one
  // argument of the shell, never pasted into another command line.
  const bool ran = run_command({"/bin/sh", "-c", command}, fd);
  char text[kFeederUrlMax];
  ssize_t n = ran ? pread(fd, text, sizeof text - 1, 0) : -1;
  close(fd);
  unlink(file.c_str());
  if (n <= 8) return -1;
  text[n] = '\0';
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
  if (len <= 8) return -1;
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) return -1;
  memcpy(url, text, len + 1);
  return 0;
}

void src_start_helper(PCHANNEL* ch, int32_t port, const char* source) {
  if (source == nullptr || *source == '\0') return;
  char url[kFeederUrlMax];
  if (strncmp(source, "mms", 3) == 0 || strncmp(source, "http", 4) == 0) {
    snprintf(url, sizeof url, "%s", source);
  } else if (src_resolve_by_command(source, port, url) != 0) {
    return;
  }
  // The feeder's URL may carry a login: its password is not logged.
  log_printf("V1", "URL=%s\n", url_redact_password(url).c_str());
  const pid_t pid = fork();
  if (pid == 0) _exit(255);
  if (pid < 0) {
    // Logged and tried again at the next restart; the station goes on.
    log_printf("V1", "cannot start the feeder: %s\n", strerror(errno));
    return;
  }
  if (ch->local) ch->local->id_vlc = pid;
  log_printf("V1", "id_VLC=%d\n", int(pid));
  sleep_unless_stopped(ch, 1000);
}

void src_restart_helper(PCHANNEL* ch, int32_t port, const char* source) {
  const int pid = src_helper_pid(port);
  if (ch->local) ch->local->id_vlc = pid;
  if (pid > 0) {
    stop_feeder(pid);
    sleep_ms(1000);
  }
  if (!stop_asked(ch) && source != nullptr) src_start_helper(ch, port, source);
}

int zqso_read_stream(PCHANNEL* ch, const char* address, int32_t port) {
  const int lfd = tcp_source_listen(address, port);
  if (lfd < 0) {
    log_printf("V1", "raw TCP source %s:%d cannot listen\n", address ? address : "", int(port));
    return 0;
  }
  log_printf("V1", "ZO Start stream\n");
  const char* source = ch->local ? ch->local->source_text : nullptr;
  src_restart_helper(ch, port, source);
  bool resume = false;
  uint32_t last_value = 0;
  int64_t total = 0;
  uint64_t restart_time = 0;
  const uint64_t restart_every = uint64_t(2) * ch->source_idle_ms / 3;
  std::vector<uint8_t> buf(kChunk);
  uint32_t last_seen = 0;

  for (;;) {
    pollfd lp{lfd, POLLIN, 0};
    const int w = poll(&lp, 1, kPollStepMs);
    if (w < 0 && errno != EINTR) {
      close(lfd);
      return 0;
    }
    if (stop_asked(ch)) {
      close(lfd);
      log_printf("V1", "zqso_read_stream quit\n");
      return 0;
    }
    if (w <= 0) {
      if (resume && clock_mono_ms() - restart_time > restart_every) {
        src_restart_helper(ch, port, source);
        restart_time = clock_mono_ms();
      }
      continue;
    }
    const int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    uint64_t last = clock_mono_ms();
    for (;;) {
      pollfd cp{cfd, POLLIN, 0};
      const int cw = poll(&cp, 1, kPollStepMs);
      if (cw < 0 && errno != EINTR) {
        log_printf("V1", "zqso_read_stream stopped 1\n");
        break;
      }
      if (stop_asked(ch)) {
        close(cfd);
        close(lfd);
        log_printf("V1", "zqso_read_stream quit\n");
        return 0;
      }
      if (cw <= 0) {
        if (clock_mono_ms() - last > ch->source_idle_ms) break;
        continue;
      }
      ssize_t n;
      do {
        n = recv(cfd, buf.data(), buf.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        log_printf("V1", "read_stream: Total len=%d\n", int(total));
        log_printf("V1", "zqso_read_stream stopped 2\n");
        break;
      }
      total += n;
      // The send time of the last packet received (a last read that ends
      // inside a packet keeps the one before it).
      if (const uint8_t* lt = encap_asf_last_payload(buf.data(), size_t(n))) last_seen = le32(lt);
      if (!resume) {
        input_queue_append(ch, buf.data(), size_t(n));
        last = clock_mono_ms();
        continue;
      }
      // Resuming after a reconnection: only from the first ASF packet sent
      // after the last one received before it.
      const uint8_t* packet = encap_asf_find_packet(buf.data(), size_t(n));
      if (!packet) continue;
      const size_t from = size_t(packet - buf.data());
      const uint8_t* send_time = encap_asf_first_payload(packet, size_t(n) - from);
      if (!send_time || le32(send_time) <= last_value) continue;
      input_queue_append(ch, packet, size_t(n) - from);
      last = clock_mono_ms();
      resume = false;
    }
    close(cfd);
    src_restart_helper(ch, port, source);
    last_value = last_seen;
    restart_time = clock_mono_ms();
    resume = true;
  }
}

void src_tcp_receiver_thread(PCHANNEL* ch) {
  while (station_opts.source_ready != 1) {
    if (stop_asked(ch)) return;
    sleep_ms(500);
  }
  PCHANNELLIST channel_list(ch);
  zqso_read_stream(ch, station_opts.source_host, station_opts.source_port);
}
