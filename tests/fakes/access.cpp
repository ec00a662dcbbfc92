// fake-access: a test access server (NAT probes) on one IPv4 address.
//
// UDP ports A and B answer the reliable-UDP connect handshake with an
// acknowledgement and a verify-connect that reports the address the
// datagram came from (or a scripted one); the TCP port answers the 16-byte
// probe frame with the peer's address; the UDP probe port answers "\n" with
// the two 4-byte probe values.
//
// usage: fake-access [--host=IP] [--udp-a=N] [--udp-b=N] [--tcp=N] [--probe=N]
//                    [--report-ip=IP] [--report-port-a=N] [--report-port-b=N]
//                    [--silent-a=1] [--silent-b=1] [--tcp-mode=ok|short|silent|close]
//                    [--probe-mode=both|ack|none] [--second-from=same|other]
// Ports 0 or absent are picked free. The first line on standard output is
// "PORTS <udp-a> <udp-b> <tcp> <probe>". Stops on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../base/settings.h"

namespace {

// Binds four service sockets and a spare one, prints the ports, then serves them all from one
// thread with poll until a signal sets g_stop. Datagrams on the first two UDP sockets go to
// answer_connect, a pending TCP connection to answer_tcp, and probe datagrams are answered in main
// itself. Options is filled from the command line before the loop and only read afterwards.
// Addresses and ports taken from a sockaddr_in stay in network order up to the reply; the other
// protocol fields go through the big-endian get and put helpers.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// port is input and output: with 0 the kernel picks a free port, and getsockname then gives the
// caller the number really bound. ip must already be in network order, as inet_pton leaves it.
// Returns -1 on failure.
int open_socket(int type, uint32_t ip, uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(*port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  if (type == SOCK_STREAM) listen(fd, 16);
  return fd;
}

struct Options {
  // Network byte order; 0 means report the real source address.
  uint32_t report_ip = 0;
  // Host byte order, indexed 0 for port A and 1 for port B; -1 means report the real source port,
  // so 0 can be scripted too.
  int report_port[2] = {-1, -1};
  bool silent[2] = {false, false};
  std::string tcp_mode = "ok", probe_mode = "both", second_from = "same";
};

// Answers one reliable-UDP datagram that holds a connect command.
void answer_connect(int fd, const Options& o, int which, const uint8_t* d, ssize_t n, const sockaddr_in& from) {
  if (n < 8 + 44 || o.silent[which]) return;
  const uint8_t count = d[2];
  size_t off = 8;
  // Walks the commands by their own length field at offset 2; the loop condition makes sure that
  // the 12 bytes read first lie inside the datagram.
  for (int i = 0; i < count && off + 12 <= static_cast<size_t>(n); ++i) {
    const uint8_t* c = d + off;
    const uint16_t len = get16(c + 2);
    // A length that is too small or runs past the end leaves no way to find the next command, so
    // the whole datagram goes unanswered.
    if (len < 12 || off + len > static_cast<size_t>(n)) return;
    off += len;
    if (c[0] != 2 || len < 44) continue;
    // 8 header bytes, the acknowledgement at 8 and the verify-connect at 28 make 80 bytes; zeroing
    // covers the fields not set below.
    uint8_t r[8 + 20 + 52] = {};
    put16(r, get16(c + 12));  // the connector's slot
    r[2] = 2;
    r[3] = d[3];
    put32(r + 4, 1);
    uint8_t* ack = r + 8;
    ack[0] = 1;
    ack[1] = 0xFF;
    put16(ack + 2, 20);
    put32(ack + 12, get32(c + 4));
    put32(ack + 16, get32(d + 4));
    uint8_t* v = r + 28;
    v[0] = 3;
    v[1] = 0xFF;
    put16(v + 2, 52);
    put32(v + 4, 1);
    v[8] = 1;
    put16(v + 12, 0);
    const uint16_t mtu = get16(c + 14);
    // Takes the smaller value: an offer of 1400 becomes 1320, one of 1200 stays.
    put16(v + 14, mtu < 1320 ? mtu : 1320);
    put32(v + 16, 32768);
    put32(v + 20, get32(c + 20));
    put32(v + 24, 0);
    put32(v + 28, 0);
    put32(v + 32, get32(c + 32));
    put32(v + 36, get32(c + 36));
    put32(v + 40, get32(c + 40));
    const uint32_t ip = o.report_ip ? o.report_ip : from.sin_addr.s_addr;
    memcpy(v + 44, &ip, 4);
    // Only the scripted port needs htons; sin_port is in network order already.
    const uint16_t port = o.report_port[which] >= 0 ? htons(static_cast<uint16_t>(o.report_port[which])) : from.sin_port;
    memcpy(v + 48, &port, 2);
    sendto(fd, r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    return;
  }
}

// Serves one connection to its end before returning, so main's loop answers no other port
// meanwhile.
void answer_tcp(int listener, const Options& o) {
  sockaddr_in peer{};
  socklen_t l = sizeof peer;
  int c = accept(listener, reinterpret_cast<sockaddr*>(&peer), &l);
  if (c < 0) return;
  uint8_t req[16];
  size_t have = 0;
  pollfd p{c, POLLIN, 0};
  // The frame may arrive in pieces. The 2 s limit applies to each wait, not to the whole frame.
  while (have < 16 && poll(&p, 1, 2000) > 0) {
    ssize_t n = recv(c, req + have, 16 - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have == 16 && o.tcp_mode != "close") {
    if (o.tcp_mode == "silent") {
      usleep(3000 * 1000);
    } else {
      uint8_t ans[16] = {};
      const uint32_t ip = o.report_ip ? o.report_ip : peer.sin_addr.s_addr;
      memcpy(ans, &ip, 4);
      memcpy(ans + 8, req + 8, 4);
      // The short form stops before the echoed bytes at offset 8. MSG_NOSIGNAL keeps a vanished
      // peer from raising SIGPIPE.
      send(c, ans, o.tcp_mode == "short" ? 8 : 16, MSG_NOSIGNAL);
    }
  }
  close(c);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint16_t pa = 0, pb = 0, pt = 0, pp = 0;
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the text after the prefix, or nullptr if the argument does not start with it. The
    // pointer lives only as long as a, one loop pass.
    auto val = [&](const char* k) -> const char* {
      const size_t n = strlen(k);
      return a.compare(0, n, k) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = val("--host=")) host = v;
    else if (const char* v = val("--udp-a=")) pa = static_cast<uint16_t>(atoi(v));
    else if (const char* v = val("--udp-b=")) pb = static_cast<uint16_t>(atoi(v));
    else if (const char* v = val("--tcp=")) pt = static_cast<uint16_t>(atoi(v));
    else if (const char* v = val("--probe=")) pp = static_cast<uint16_t>(atoi(v));
    else if (const char* v = val("--report-ip=")) inet_pton(AF_INET, v, &o.report_ip);
    else if (const char* v = val("--report-port-a=")) o.report_port[0] = atoi(v);
    else if (const char* v = val("--report-port-b=")) o.report_port[1] = atoi(v);
    else if (const char* v = val("--silent-a=")) o.silent[0] = atoi(v) != 0;
    else if (const char* v = val("--silent-b=")) o.silent[1] = atoi(v) != 0;
    else if (const char* v = val("--tcp-mode=")) o.tcp_mode = v;
    else if (const char* v = val("--probe-mode=")) o.probe_mode = v;
    else if (const char* v = val("--second-from=")) o.second_from = v;
    else {
      fprintf(stderr, "fake-access: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  uint32_t ip = 0;
  if (inet_pton(AF_INET, host.c_str(), &ip) != 1) return 2;
  const int ua = open_socket(SOCK_DGRAM, ip, &pa);
  const int ub = open_socket(SOCK_DGRAM, ip, &pb);
  const int tl = open_socket(SOCK_STREAM, ip, &pt);
  // This has to follow the opening of the listener, which fills in pt. TCP and UDP port numbers
  // are separate, so both binds can succeed.
  if (pp == 0) pp = pt;  // the probe shares the TCP port number by default
  const int up = open_socket(SOCK_DGRAM, ip, &pp);
  uint16_t other_port = 0;
  // Never polled: it only serves as a different source port for the second probe value.
  const int other = open_socket(SOCK_DGRAM, ip, &other_port);
  if (ua < 0 || ub < 0 || tl < 0 || up < 0 || other < 0) {
    fprintf(stderr, "fake-access: cannot bind\n");
    return 1;
  }
  printf("PORTS %u %u %u %u\n", pa, pb, pt, pp);
  // Output to a pipe is buffered, so without the flush a parent waiting for the ports would hang.
  fflush(stdout);
  pollfd fds[4] = {{ua, POLLIN, 0}, {ub, POLLIN, 0}, {tl, POLLIN, 0}, {up, POLLIN, 0}};
  while (!g_stop) {
    // The 200 ms timeout bounds how long a stop signal that lands just before poll can go
    // unnoticed.
    if (poll(fds, 4, 200) <= 0) continue;
    for (int k = 0; k < 4; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      if (k == 2) {
        answer_tcp(tl, o);
        continue;
      }
      uint8_t d[2048];
      sockaddr_in from{};
      socklen_t l = sizeof from;
      const ssize_t n = recvfrom(fds[k].fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n <= 0) continue;
      if (k < 2) {
        answer_connect(fds[k].fd, o, k, d, n, from);
      } else if (n == 1 && d[0] == '\n' && o.probe_mode != "none") {
        sendto(up, SETTINGS_PROBE_ACK.data(), 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        if (o.probe_mode == "both")
          sendto(o.second_from == "other" ? other : up, SETTINGS_PROBE_SECOND.data(), 4, 0,
                 reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
    }
  }
  close(ua);
  close(ub);
  close(tl);
  close(up);
  close(other);
  return 0;
}
