#include "station/http_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "engine/window/channel.h"
#include "engine/media/stream_probe.h"
#include "engine/loop/net.h"
#include "station/channel_list.h"
#include "station/http_response.h"
#include "station/input_queue.h"

namespace {

enum class Reader { kTs, kPs, kGeneric };

// A read that gets no byte for this long ends the connection (the generic
// reader's only time-out; the ts and ps readers also watch source_idle_ms).
constexpr uint64_t kStallMs = 60000;
constexpr int kConnectWaitMs = 10000;
constexpr int kSendWaitMs = 10000;
constexpr int kPollStepMs = 200;
constexpr uint32_t kFirstBackoffMs = 1000;
constexpr size_t kPsStagingLimit = 102400;

bool stop_asked(const PCHANNEL* ch) { return ch->quit || ch->stopped; }

// Sleeps up to ms, returning early once a flag is set.
void sleep_unless_stopped(const PCHANNEL* ch, uint32_t ms) {
  const uint64_t end = clock_mono_ms() + ms;
  while (!stop_asked(ch) && clock_mono_ms() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A path goes into the request line as it stands: no blanks or control bytes.
bool path_fits_request(const std::string& path) {
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// One HTTP connection: the socket, the parsed head and the decoded body
// bytes not yet taken.
struct Conn {
  int fd = -1;
  PHTTPHEAD head;
  PCHUNKDECODER chunks;
  std::vector<uint8_t> body;
  size_t body_pos = 0;
  int64_t left = -1;   // Content-Length bytes still to come, -1 unbounded
  bool ended = false;  // the body is complete or the peer closed
  bool failed = false; // malformed coding or a receive error

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close_fd(); }
  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void reset() {
    close_fd();
    head = PHTTPHEAD{};
    chunks = PCHUNKDECODER{};
    body.clear();
    body_pos = 0;
    left = -1;
    ended = failed = false;
  }
  size_t available() const { return body.size() - body_pos; }

  // Body bytes as they arrive off the socket.
  void deliver(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (head.chunked) {
      const int r = chunks.feed(p, n, &body);
      if (r < 0) {
        log_printf("V1", "HTTP source: malformed chunked body\n");
        failed = true;
      } else if (r > 0) {
        ended = true;
      }
      return;
    }
    if (left >= 0) {
      n = size_t(std::min<int64_t>(left, int64_t(n)));
      left -= int64_t(n);
      if (left == 0) ended = true;
    }
    body.insert(body.end(), p, p + n);
  }

  // One receive without waiting. 1 progress (or end), 0 nothing now.
  int pump() {
    if (fd < 0 || ended || failed) return 1;
    uint8_t buf[16384];
    ssize_t r;
    do {
      r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      failed = true;
      return 1;
    }
    if (r == 0) {
      ended = true;
      return 1;
    }
    deliver(buf, size_t(r));
    return 1;
  }

  // Waits up to ms for body bytes (or the body's end). 1, 0 time-out, -1
  // the wait failed.
  int wait(int ms) {
    if (available() || ended || failed) return 1;
    pollfd p{fd, POLLIN, 0};
    int w;
    do {
      w = ::poll(&p, 1, ms);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return -1;
    if (w == 0) return 0;
    pump();
    return 1;
  }

  size_t take(uint8_t* out, size_t max) {
    const size_t n = std::min(max, available());
    if (n) std::memcpy(out, body.data() + body_pos, n);
    body_pos += n;
    if (body_pos == body.size()) {
      body.clear();
      body_pos = 0;
    } else if (body_pos > 65536) {
      body.erase(body.begin(), body.begin() + long(body_pos));
      body_pos = 0;
    }
    return n;
  }

  // Up to max bytes that are here or arrive at once: the count; 0 at the
  // body's end or on an error; -12 nothing now.
  int read_some(uint8_t* out, size_t max) {
    if (!available()) pump();
    const size_t n = take(out, max);
    if (n) return int(n);
    return (ended || failed) ? 0 : -12;
  }

  // Exactly n bytes; fewer at the body's end, on an error, when no byte
  // came for stall_ms or when the channel's flags are set.
  int read_exact(const PCHANNEL* ch, uint8_t* out, size_t n, uint64_t stall_ms) {
    size_t got = 0;
    uint64_t last = clock_mono_ms();
    while (got < n) {
      if (available()) {
        got += take(out + got, n - got);
        last = clock_mono_ms();
        continue;
      }
      if (ended || failed || stop_asked(ch)) break;
      const int w = wait(kPollStepMs);
      if (w < 0) break;
      if (w == 0 && clock_mono_ms() - last > stall_ms) break;
    }
    return int(got);
  }
};

// A TCP connection to ip:port (network order), waiting at most
// kConnectWaitMs and watching the flags. The descriptor, -1 when the
// connection failed, -2 when no socket could be made.
int tcp_connect(const PCHANNEL* ch, uint32_t ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -2;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = port;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  for (int waited = 0; waited < kConnectWaitMs && !stop_asked(ch); waited += kPollStepMs) {
    pollfd p{fd, POLLOUT, 0};
    const int w = ::poll(&p, 1, kPollStepMs);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;
    if (w == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    break;
  }
  ::close(fd);
  return -1;
}

}  // namespace

int (*http_source_connect)(const PCHANNEL* channel, uint32_t ip, uint16_t port) = tcp_connect;

namespace {

bool send_all(const PCHANNEL* ch, int fd, const std::string& text) {
  size_t sent = 0;
  const uint64_t end = clock_mono_ms() + kSendWaitMs;
  while (sent < text.size()) {
    if (stop_asked(ch) || clock_mono_ms() > end) return false;
    const ssize_t r = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += size_t(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kPollStepMs);
  }
  return true;
}

// Reads the response head (at most kHttpHeadMax bytes); bytes after it are
// the first body bytes. 0, or -1 when the connection ended, stalled or a
// flag was set before the head's end, or the head is malformed.
int read_head(const PCHANNEL* ch, Conn* c) {
  std::vector<uint8_t> head;
  head.reserve(2048);
  uint64_t last = clock_mono_ms();
  for (;;) {
    if (stop_asked(ch)) return -1;
    pollfd p{c->fd, POLLIN, 0};
    const int w = ::poll(&p, 1, kPollStepMs);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    if (w == 0) {
      if (clock_mono_ms() - last > kStallMs) return -1;
      continue;
    }
    uint8_t buf[4096];
    const size_t room = kHttpHeadMax - head.size();
    ssize_t r = ::recv(c->fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (r <= 0) return -1;
    last = clock_mono_ms();
    const size_t before = head.size();
    head.insert(head.end(), buf, buf + r);
    // The head ends at the first terminator of either form, as a read of one
    // byte at a time finds it: each new byte is looked at with the three
    // before it (so that a terminator across two receives is found), and a
    // "\r\n\r\n" among the body bytes behind an earlier "\n\n" does not count.
    int end = -1;
    for (size_t j = before + 1; j <= head.size() && end < 0; ++j) {
      const size_t from = j > 4 ? j - 4 : 0;
      const int e = src_find_head_end(head.data() + from, int(j - from));
      if (e > 0) end = int(from) + e;
    }
    if (end > 0) {
      if (http_parse_head(reinterpret_cast<const char*>(head.data()), size_t(end), &c->head) != 0) {
        log_printf("V1", "HTTP source: malformed response head\n");
        return -1;
      }
      c->left = c->head.content_length;
      if (c->left == 0) c->ended = true;
      c->deliver(head.data() + end, head.size() - size_t(end));
      return 0;
    }
    if (head.size() >= kHttpHeadMax) {
      log_printf("V1", "HTTP source: response head longer than %d bytes\n", int(kHttpHeadMax));
      return -1;
    }
  }
}

enum OpenResult { kOpened, kConnectFailed, kNoSocket, kHeadFailed, kRefused };

std::string request_text(Reader kind, const std::string& host, uint16_t port, const std::string& path) {
  const std::string host_field = host + ":" + std::to_string(port);
  if (kind == Reader::kTs)
    return "GET /" + path + " HTTP/1.1\r\nUser-Agent: VLC.media.player\r\nHost: " + host_field +
           "\r\nConnection: close\r\n\r\n";
  return "GET /" + path + " HTTP/1.1\r\nHost: " + host_field +
         "\r\nUser-Agent: VLC.media.player\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n";
}

// Splits an http:// Location (or an absolute path) into host, port and path
// (without its leading '/'). false for any other form.
bool split_location(const std::string& loc, std::string* host, uint16_t* port, std::string* path) {
  if (!loc.empty() && loc[0] == '/') {
    *path = loc.substr(1);
    return true;
  }
  if (loc.compare(0, 7, "http://") != 0) return false;
  const std::string rest = loc.substr(7);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  *path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const size_t colon = authority.find(':');
  *host = authority.substr(0, colon);
  if (host->empty() || authority.find('@') != std::string::npos) return false;
  if (colon == std::string::npos) {
    *port = 80;
    return true;
  }
  const std::string digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long v = strtol(digits.c_str(), nullptr, 10);
  if (v < 1 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

// Connects, sends the request and reads the head, following redirects.
OpenResult open_stream(const PCHANNEL* ch, Reader kind, uint32_t ip, uint16_t port, std::string host,
                       std::string path, Conn* c) {
  for (int hop = 0;; ++hop) {
    c->reset();
    const int fd = http_source_connect(ch, ip, htons(port));
    if (fd == -2) return kNoSocket;
    if (fd < 0) return kConnectFailed;
    c->fd = fd;
    if (!send_all(ch, fd, request_text(kind, host, port, path))) return kHeadFailed;
    if (read_head(ch, c) != 0) return kHeadFailed;
    const int status = c->head.status;
    if (status >= 200 && status < 300) return kOpened;
    if (status >= 300 && status < 400 && !c->head.location.empty()) {
      if (hop >= kHttpRedirectMax) {
        log_printf("V1", "HTTP source: more than %d redirects\n", kHttpRedirectMax);
        return kRefused;
      }
      std::string new_host = host;
      uint16_t new_port = port;
      std::string new_path;
      if (!split_location(c->head.location, &new_host, &new_port, &new_path) ||
          new_path.size() > size_t(kHttpPathMax) || !path_fits_request(new_path)) {
        log_printf("V1", "HTTP source: redirect to an unusable location\n");
        return kRefused;
      }
      if (new_host != host) {
        uint32_t new_ip = 0;
        if (!net_resolve_first(new_host.c_str(), &new_ip)) {
          log_printf("V1", "HTTP source: redirect host %s does not resolve\n", new_host.c_str());
          return kRefused;
        }
        ip = new_ip;
      }
      host = new_host;
      port = new_port;
      path = new_path;
      continue;
    }
    log_printf("V1", "HTTP source answered with status %d\n", status);
    return kRefused;
  }
}

// What one connection's streaming ended with.
enum StreamEnd { kNextConnection, kFlagStop };

// The wait at the top of every stream loop: one poll step for body bytes.
// 1 when bytes (or the body's end) are here, 0 when nothing came yet, -1
// with *end set when the wait failed (logged with failed_text), a flag is
// set (logged with quit_text) or nothing came for idle_ms since last.
int wait_step(const PCHANNEL* ch, Conn* c, uint64_t last, uint64_t idle_ms, const char* failed_text,
              const char* quit_text, StreamEnd* end) {
  const int w = c->wait(kPollStepMs);
  if (w < 0) {
    log_printf("V1", "%s", failed_text);
    *end = kNextConnection;
    return -1;
  }
  if (stop_asked(ch)) {
    log_printf("V1", "%s", quit_text);
    *end = kFlagStop;
    return -1;
  }
  if (w == 0 && clock_mono_ms() - last > idle_ms) {
    *end = kNextConnection;
    return -1;
  }
  return w;
}

void append(PCHANNEL* ch, const uint8_t* p, size_t n, bool* appended) {
  if (n == 0) return;
  if (input_queue_append(ch, p, n) > 0) *appended = true;
}

StreamEnd stream_ts(PCHANNEL* ch, Conn* c, int64_t* total, bool* appended) {
  // The header capture waits up to 30 one-second attempts; the cutter cuts
  // two blocks every second period.
  ch->source_timeout_s = 30;
  ch->cut_period_ms = 2 * ch->block_time_ms;
  uint64_t last = clock_mono_ms();
  bool probing = true;
  uint32_t packet = 188;
  std::vector<uint8_t> buf(752);
  for (;;) {
    StreamEnd how;
    const int w = wait_step(ch, c, last, ch->source_idle_ms, "zqso_connect_read_stream_ts stopped 1\n",
                            "zqso_read_stream quit\n", &how);
    if (w < 0) return how;
    if (w == 0) continue;
    if (probing) {
      const int n = c->read_exact(ch, buf.data(), 752, kStallMs);
      if (n < 752) {
        if (stop_asked(ch)) continue;
        log_printf("V1", "read_stream: Total len=%d\n", n);
        log_printf("V1", "zqso_connect_read_stream_ts stopped 2\n");
        return kNextConnection;
      }
      uint8_t hdr[TS_HEADER_LENGTH];
      int hlen = 0;
      const int r = encap_ts_probe(buf.data(), 752, hdr, &hlen);
      if (r != 0) {
        log_printf("V1", "22Not a valid MPEG TS stream %d\n", r);
        return kNextConnection;
      }
      append(ch, buf.data(), 752, appended);
      *total += 752;
      packet = encap_ts_header_packet_size(hdr, sizeof hdr) == 204 ? 204 : 188;
      if (packet == 204) {
        const int m = c->read_exact(ch, buf.data(), 64, kStallMs);
        if (m < 64) {
          if (stop_asked(ch)) continue;
          log_printf("V1", "read_stream: Total len=%d\n", m);
          log_printf("V1", "zqso_read_stream stopped 2\n");
          return kNextConnection;
        }
        append(ch, buf.data(), 64, appended);
        *total += 64;
      }
      buf.resize(2 * packet);
      probing = false;
      last = clock_mono_ms();
      continue;
    }
    const int n = c->read_exact(ch, buf.data(), 2 * packet, kStallMs);
    if (n != int(2 * packet)) {
      if (stop_asked(ch)) continue;
      log_printf("V1", "2 zqso_read_stream_ts: socket error %d\n", n);
      return kNextConnection;
    }
    append(ch, buf.data(), size_t(n), appended);
    *total += n;
    last = clock_mono_ms();
  }
}

StreamEnd stream_ps(PCHANNEL* ch, Conn* c, int64_t* total, bool* appended) {
  std::vector<uint8_t> staging;
  staging.reserve(64000);
  ch->source_timeout_s = 30;
  ch->cut_period_ms = ch->block_time_ms;
  uint64_t last = clock_mono_ms();
  bool waiting = true;
  uint8_t buf[3000];
  for (;;) {
    StreamEnd how;
    const int w = wait_step(ch, c, last, ch->source_idle_ms, "zqso_connect_read_stream_ts stopped 1\n",
                            "zqso_read_stream quit\n", &how);
    if (w < 0) return how;
    if (w == 0) continue;
    const int n = c->read_some(buf, waiting ? 1000 : sizeof buf);
    if (n == -12) continue;
    if (n <= 0) {
      if (waiting) {
        log_printf("V1", "read_stream: Total len=%d\n", int(*total));
        log_printf("V1", "zqso_connect_read_stream_ts stopped 2\n");
      } else {
        log_printf("V1", "zqso_read_stream_ts: socket error\n");
      }
      return kNextConnection;
    }
    *total += n;
    staging.insert(staging.end(), buf, buf + n);
    if (waiting) {
      const uint8_t* pack = encap_ps_find_pack(staging.data(), staging.size());
      if (pack) {
        staging.erase(staging.begin(), staging.begin() + (pack - staging.data()));
        waiting = false;
        last = clock_mono_ms();
      } else if (staging.size() > kPsStagingLimit) {
        // Keep only what may begin a pack start code.
        staging.erase(staging.begin(), staging.end() - 3);
      }
      continue;
    }
    if (staging.size() < 10) continue;
    // Every whole pack staged goes on: up to the last pack start found (one
    // pack per receive would let the staging fall behind the stream).
    const uint8_t* end = staging.data() + staging.size();
    const uint8_t* pack = nullptr;
    for (const uint8_t* p = encap_ps_find_pack(staging.data() + 4, staging.size() - 4); p;
         p = p + 4 < end ? encap_ps_find_pack(p + 4, size_t(end - p - 4)) : nullptr)
      pack = p;
    if (pack) {
      const size_t whole = size_t(pack - staging.data());
      append(ch, staging.data(), whole, appended);
      staging.erase(staging.begin(), staging.begin() + long(whole));
      last = clock_mono_ms();
    } else if (staging.size() > kPsStagingLimit) {
      // No pack start within the limit: the alignment is lost; look for
      // the next pack start again.
      log_printf("V1", "zqso_read_stream_ts: no pack start in %d bytes\n", int(staging.size()));
      staging.erase(staging.begin(), staging.end() - 3);
      waiting = true;
    }
  }
}

StreamEnd stream_generic(PCHANNEL* ch, Conn* c, int64_t* total, bool* appended) {
  uint8_t buf[2048];
  uint64_t last = clock_mono_ms();
  for (;;) {
    StreamEnd how;
    const int w = wait_step(ch, c, last, kStallMs, "load_http_stream stopped 1\n", "load_http_stream quit\n", &how);
    if (w < 0) return how;
    if (w == 0) continue;
    const int n = c->read_exact(ch, buf, sizeof buf, kStallMs);
    if (n <= 0) {
      if (stop_asked(ch)) continue;
      log_printf("V1", "http_read_stream: Total len=%d\n", int(*total));
      log_printf("V1", "load_http_stream stopped 2\n");
      return kNextConnection;
    }
    *total += n;
    append(ch, buf, size_t(n), appended);
    last = clock_mono_ms();
  }
}

int run_reader(PCHANNEL* ch, Reader kind, const char* host, const char* port_text, const char* path_text) {
  const char* quit_text = kind == Reader::kGeneric ? "load_http_stream quit\n" : "zqso_read_stream quit\n";
  uint32_t ip = 0;
  if (host == nullptr || !net_resolve_first(host, &ip)) {
    log_printf("V1", "HTTP source host %s does not resolve\n", host ? host : "");
    return -1;
  }
  const long port = port_text ? strtol(port_text, nullptr, 10) : 0;
  if (port < 1 || port > 65535) {
    log_printf("V1", "HTTP source port %s is not a port\n", port_text ? port_text : "");
    return -1;
  }
  const std::string path = path_text ? path_text : "";
  if (path.size() > size_t(kHttpPathMax)) {
    log_printf("V1", "The http:// url is too long\n");
    return -1;
  }
  if (!path_fits_request(path)) {
    log_printf("V1", "The http:// url holds blanks or control characters\n");
    return -1;
  }
  int64_t total = 0;
  uint32_t backoff = 0;
  Conn c;
  for (;;) {
    if (stop_asked(ch)) {
      log_printf("V1", "%s", quit_text);
      return 0;
    }
    const OpenResult r = open_stream(ch, kind, ip, uint16_t(port), host, path, &c);
    if (r == kNoSocket) return -1;
    if (r == kConnectFailed) {
      c.reset();
      if (stop_asked(ch)) {
        log_printf("V1", "%s", quit_text);
        return 0;
      }
      sleep_unless_stopped(ch, ch->source_idle_ms);
      continue;
    }
    if (r == kHeadFailed && stop_asked(ch)) continue;
    if (r == kHeadFailed && kind != Reader::kGeneric) {
      c.reset();
      log_printf("V1", "http_read_stream: Total len=%d\n", int(total));
      log_printf("V1", "load_http_stream stopped on start\n");
      return -1;
    }
    bool appended = false;
    if (r == kOpened) {
      StreamEnd end = kNextConnection;
      if (kind == Reader::kTs)
        end = stream_ts(ch, &c, &total, &appended);
      else if (kind == Reader::kPs)
        end = stream_ps(ch, &c, &total, &appended);
      else
        end = stream_generic(ch, &c, &total, &appended);
      if (end == kFlagStop) return 0;
    }
    c.reset();
    // A connection that gave no stream bytes (an error answer, a malformed
    // or empty body, a stream that is not what the reader wants) is not
    // made again at once.
    if (appended) {
      backoff = 0;
      continue;
    }
    backoff = backoff == 0 ? kFirstBackoffMs : std::min(backoff * 2, std::max(ch->source_idle_ms, kFirstBackoffMs));
    sleep_unless_stopped(ch, backoff);
  }
}

}  // namespace

int zqso_connect_read_stream_ts(PCHANNEL* channel, const char* host, const char* port, const char* path) {
  return run_reader(channel, Reader::kTs, host, port, path);
}

int zqso_read_stream_ts(PCHANNEL* channel, const char* host, const char* port, const char* path) {
  return run_reader(channel, Reader::kPs, host, port, path);
}

int load_http_stream(PCHANNEL* channel, const char* host, const char* port, const char* path) {
  PCHANNELLIST channel_list(channel);
  return run_reader(channel, Reader::kGeneric, host, port, path);
}
