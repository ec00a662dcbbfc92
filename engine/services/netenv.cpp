// Network environment: service host table and its resolution, NAT type
// detection, reachability probe, the offline defaults and the -S and -T
// switches.
#include "engine/services/netenv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/window/channel.h"
#include "engine/services/doh.h"
#include "engine/peer/link.h"
#include "engine/services/service_request.h"
#include "engine/services/tsync.h"
#include "engine/services/upnp.h"
#include "engine/loop/net.h"
#include "transport/rudp_socket.h"
#include "transport/socket.h"

std::atomic<uint8_t> upnp_mapped{0};
// 1 until a probe finds UDP filtered; begin_run sets it back to 1.
std::atomic<uint8_t> udp_reachable{1};

namespace {

std::mutex domain_mutex;
char service_domain[kServiceDomainMax + 1] = "";
PSVCHOST service_hosts[kServiceHostCount] = {};
// Copied from the first service host entries when netenv_check_hosts succeeds.
uint32_t time_servers[kTimeServerCount] = {};
// The two servers that both answered the UDP NAT test; zeros otherwise, which the probe skips.
uint32_t nat_test_servers[2] = {};

std::mutex ports_mutex;
PNETENV_PORTS g_ports;

// Detached probe threads still running.
std::mutex probe_mutex;
std::condition_variable probe_done;
// Raised before a probe thread is started and lowered as its last act, both under probe_mutex.
int probe_running = 0;

// Orders a probe's "UDP filtered" verdict against the reset of a new start.
std::mutex reach_mutex;

// The order matters: entries 0 to 3 also supply the time servers, and the NAT tests pick from
// entries 4 to 7.
constexpr const char* kHostPrefixes[kServiceHostCount] = {"tm1", "tm2", "tm3", "tm4",
                                                          "as1", "as2", "as3", "as4"};
constexpr int kAccessBase = 4;  // as1 is entry 4
constexpr uint32_t kOfflinePortBase = 34299;
constexpr uint32_t kOfflinePortSpan = 8000;
constexpr uint32_t kProbePortSpan = 10000;
constexpr uint64_t kUdpAttemptMs = 2000;
constexpr int kProbeReadMs = 3000;
constexpr int kTcpFrame = 16;

// Gives 34299 to 42298 for the offline span and 34299 to 44298 for the probe span, so the result
// fits a 16-bit port.
uint32_t random_port(uint32_t span) { return kOfflinePortBase + static_cast<uint32_t>(rand()) % span; }

// The address is expected in network order and the port in host order.
sockaddr_in make_addr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

const sockaddr* sa(const sockaddr_in* a) { return reinterpret_cast<const sockaddr*>(a); }

// Without a server to report an outside port, the public port is taken to equal the local one.
void offline_defaults(PLOCAL* local) {
  local->nat_type = kNatSamePort;
  local->local_port = static_cast<int32_t>(random_port(kOfflinePortSpan));
  local->public_port = static_cast<uint32_t>(local->local_port);
  local->public_ip = kPublicIpUnknown;
  netenv_local_addr(local);
  clock_init();
}

// True when the domain has no leading dot, because netenv_set_domain then gives each entry the
// same name.
bool all_names_alike() {
  for (int i = 1; i < kServiceHostCount; ++i)
    if (strcmp(service_hosts[i].name, service_hosts[0].name) != 0) return false;
  return true;
}

// The probe works on copies: the addresses, ports and test servers of its
// run, and the run itself, so that a later start (a restart in "init" mode)
// neither races with it nor gets a mapping with this run's ports.
struct PPROBEJOB {
  uint32_t public_ip, local_ip, public_port, local_port;
  uint32_t servers[2];
  uint32_t run;
};

// Runs detached. The count drops only after both the UDP probe and the mapping attempt, so a
// successful netenv_wait_probe means that both have ended.
void netenv_probe_thread(PPROBEJOB job) {
  netenv_probe_udp_in_run(job.servers, job.run);
  if (job.public_ip != job.local_ip)
    upnp_add_mapping_in_run(job.run, job.public_ip, job.local_ip, job.public_port, job.local_port);
  std::lock_guard<std::mutex> lock(probe_mutex);
  --probe_running;
  probe_done.notify_all();
}

// Sends the 16-byte request frame once the connection is up: 0, or -1.
int netenv_send_local_addr(PSOCKET* s) {
  int c = 0;
  for (int i = 0; i < 200 && (c = s->poll_connected()) == 0; ++i) s->wait(20);
  if (c != 1) return -1;
  sockaddr_in la{};
  socklen_t ll = sizeof la;
  if (s->local_address(reinterpret_cast<sockaddr*>(&la), &ll) != 0) return -1;
  // Bytes 8 to 11 carry the local address and bytes 12 and 13 the port, both in network order; the
  // rest stays zero. Port 40000 travels as 9C 40.
  uint8_t frame[kTcpFrame] = {};
  memcpy(frame + 8, &la.sin_addr.s_addr, 4);
  memcpy(frame + 12, &la.sin_port, 2);
  return s->send_raw(frame, kTcpFrame, 0) == kTcpFrame ? 0 : -1;
}

}  // namespace

// The ports are replaced and read as one set under the lock, so a reader never mixes old and new
// values.
void netenv_set_ports(const PNETENV_PORTS& ports) {
  std::lock_guard<std::mutex> lock(ports_mutex);
  g_ports = ports;
}

PNETENV_PORTS netenv_ports() {
  std::lock_guard<std::mutex> lock(ports_mutex);
  return g_ports;
}

void netenv_set_domain(const char* suffix) {
  std::lock_guard<std::mutex> lock(domain_mutex);
  // The first call wins: later ones change nothing until netenv_reset clears the domain.
  if (service_domain[0] != '\0') return;
  const size_t n = suffix ? strlen(suffix) : 0;
  // A null suffix, or one shorter than 5 or longer than kServiceDomainMax characters, selects the
  // default domain.
  const char* use = (n >= 5 && n <= kServiceDomainMax) ? suffix : SETTINGS_SERVICE_DOMAIN_DEFAULT;
  snprintf(service_domain, sizeof service_domain, "%s", use);
  for (int i = 0; i < kServiceHostCount; ++i) {
    // A leading dot asks for one name per service: ".example.net" gives "tm1.example.net" to
    // "as4.example.net". Without it, "localhost" is used unchanged for all eight entries.
    if (service_domain[0] == '.')
      snprintf(service_hosts[i].name, sizeof service_hosts[i].name, "%s%s", kHostPrefixes[i],
               service_domain);
    else
      snprintf(service_hosts[i].name, sizeof service_hosts[i].name, "%s", service_domain);
    service_hosts[i].ip = 0;
  }
}

const char* netenv_get_domain() { return service_domain; }
const PSVCHOST* netenv_service_hosts() { return service_hosts; }
PSVCHOST* netenv_service_hosts_mut() { return service_hosts; }
const uint32_t* netenv_time_servers() { return time_servers; }
void netenv_set_time_servers(const uint32_t servers[kTimeServerCount]) {
  memcpy(time_servers, servers, sizeof time_servers);
}
const uint32_t* netenv_nat_test_servers() { return nat_test_servers; }

const char* netenv_ip_text(uint32_t ip) {
  // The next call on the same thread overwrites the text, so copy it before formatting a second
  // address.
  thread_local char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = '\0';
  return text;
}

void netenv_local_addr(PLOCAL* local) {
  uint32_t ip = 0;
  // The configured bind address has priority. One that resolves to 0, the wildcard, names no
  // interface, so the address is then taken from net_local_ipv4, or set to 0 when that fails.
  if (net_resolve_first(local->bind_address, &ip) && ip != 0) {
    local->local_ip = ip;
    return;
  }
  uint16_t port = 0;
  if (net_local_ipv4(&ip, &port) != 0) ip = 0;
  local->local_ip = ip;
}

// Looks up the names in parallel and returns when the slowest lookup is done. Each worker writes
// only its own entry and is joined here. A failed lookup stores 0, also over an address that was
// there before.
void netenv_resolve_all() {
  std::thread workers[kServiceHostCount];
  for (int i = 0; i < kServiceHostCount; ++i)
    workers[i] = std::thread([i] {
      uint32_t ip = 0;
      service_hosts[i].ip = net_resolve_first(service_hosts[i].name, &ip) ? ip : 0;
    });
  for (auto& w : workers) w.join();
}

int netenv_check_hosts() {
  // Only the four tm entries decide whether the network is up, and one address is enough. The time
  // servers of unresolved entries are then 0.
  const uint32_t a = service_hosts[0].ip, b = service_hosts[1].ip, c = service_hosts[2].ip,
                 d = service_hosts[3].ip;
  if (a == 0 && b == 0 && c == 0 && d == 0) return -1;
  // A resolver that answers every name alike; not when the eight names are
  // one name (one host serves every service).
  if (a == b && a == c && a == d && a == service_hosts[kAccessBase].ip && !all_names_alike()) return -2;
  for (int k = 0; k < kTimeServerCount; ++k) time_servers[k] = service_hosts[k].ip;
  return 0;
}

// Opens two sockets on one local UDP port to two different servers and compares the addresses the
// servers report. Returns 0 when at least one server answered, else -1. The local port stays in
// local->local_port even when the test fails.
int netenv_detect_nat_udp(PLOCAL* local) {
  local->nat_type = 0;
  nat_test_servers[0] = nat_test_servers[1] = 0;
  netenv_local_addr(local);
  const PNETENV_PORTS ports = netenv_ports();
  PHOST host;
  bool open = false;
  // A port chosen earlier is tried first, then up to ten random ones.
  if (local->local_port != 0) {
    const sockaddr_in a = make_addr(local->local_ip, static_cast<uint16_t>(local->local_port));
    open = host.open(sa(&a), sizeof a, 4) == 0;
  }
  for (int i = 0; i < 10 && !open; ++i) {
    local->local_port = static_cast<int32_t>(random_port(kOfflinePortSpan));
    const sockaddr_in a = make_addr(local->local_ip, static_cast<uint16_t>(local->local_port));
    open = host.open(sa(&a), sizeof a, 4) == 0;
  }
  if (!open) return -1;
  // Rows are used two at a time, starting at 0, 2, 4 or 6, and both rows of a group together cover
  // all four servers. A start at 4 tries as3 with as2, then as4 with as1.
  static const int kPairs[8][2] = {{0, 3}, {1, 2}, {1, 2}, {0, 3}, {2, 1}, {3, 0}, {3, 0}, {2, 1}};
  const int first = 2 * (rand() % 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int* pair = kPairs[first + attempt];
    const uint32_t ip_a = service_hosts[kAccessBase + pair[0]].ip;
    const uint32_t ip_b = service_hosts[kAccessBase + pair[1]].ip;
    // An unresolved server uses up this attempt; no other pair replaces it.
    if (ip_a == 0 || ip_b == 0) continue;
    PSOCKET_UDP sa_sock, sb_sock;
    if (!sa_sock.open(&host, AF_INET, SOCK_DGRAM, 0) || !sb_sock.open(&host, AF_INET, SOCK_DGRAM, 0)) continue;
    const sockaddr_in aa = make_addr(ip_a, ports.nat_udp_a), ab = make_addr(ip_b, ports.nat_udp_b);
    if (sa_sock.connect(sa(&aa), sizeof aa) != 0 || sb_sock.connect(sa(&ab), sizeof ab) != 0) {
      sa_sock.close();
      sb_sock.close();
      continue;
    }
    const uint64_t begin = clock_mono_ms();
    int ca = 0, cb = 0;
    for (;;) {
      ca = sa_sock.poll_connected();
      cb = sb_sock.poll_connected();
      // Waits until both sides have an outcome, or for about 2 s, so one fast answer does not end
      // the wait for the other.
      if ((ca != 0 && cb != 0) || clock_mono_ms() - begin > kUdpAttemptMs) break;
      sa_sock.wait(20);
    }
    sockaddr_in oa{}, ob{}, la{};
    socklen_t l1 = sizeof oa, l2 = sizeof ob, l3 = sizeof la;
    const bool got_a = ca == 1 && sa_sock.observed_address(reinterpret_cast<sockaddr*>(&oa), &l1) == 0;
    const bool got_b = cb == 1 && sb_sock.observed_address(reinterpret_cast<sockaddr*>(&ob), &l2) == 0;
    if (got_a && got_b) {
      sa_sock.local_address(reinterpret_cast<sockaddr*>(&la), &l3);
      local->public_ip = oa.sin_addr.s_addr;
      uint32_t code;
      // The classes follow from the comparison. An outside address equal to the local one means no
      // translation. Otherwise, if both servers saw port 50001, the mapping does not depend on the
      // target and 50001 is the public port; if they saw 50001 and 50002, it does, and the local
      // port is stored instead.
      if (local->public_ip == local->local_ip) {
        code = kNatPublic;
        local->public_port = ntohs(la.sin_port);
      } else if (oa.sin_port == ob.sin_port) {
        code = kNatSamePort;
        local->public_port = ntohs(oa.sin_port);
      } else {
        code = kNatOtherPort;
        local->public_port = ntohs(la.sin_port);
      }
      local->nat_type = local->nat_detected = code;
      nat_test_servers[0] = ip_a;
      nat_test_servers[1] = ip_b;
      sa_sock.close();
      sb_sock.close();
      host.close();
      return 0;
    }
    // With one answer the ports cannot be compared, so the result is kNatOtherPort with the port
    // that was seen. It is only a fallback: the loop goes on, and a full answer in the second
    // attempt replaces it.
    if (got_a || got_b) {
      const sockaddr_in& o = got_a ? oa : ob;
      local->nat_type = kNatOtherPort;
      local->public_ip = o.sin_addr.s_addr;
      local->public_port = ntohs(o.sin_port);
    }
    sa_sock.close();
    sb_sock.close();
  }
  host.close();
  return local->nat_type != 0 ? 0 : -1;
}

// Used when the UDP test got no answer: a server reports the outside address over TCP.
int netenv_detect_nat_tcp(PLOCAL* local) {
  const PNETENV_PORTS ports = netenv_ports();
  const int s0 = rand() % 4;
  for (int k = 0; k < 2; ++k) {
    // Starts at a random as entry and then tries its neighbour, wrapping round: 3 is followed by
    // 0.
    const uint32_t server = service_hosts[kAccessBase + (s0 + k) % 4].ip;
    if (server == 0) continue;
    PSOCKET s;
    if (!s.open(nullptr, AF_INET, SOCK_STREAM, 0)) continue;
    const sockaddr_in a = make_addr(server, ports.nat_tcp);
    if (s.connect(sa(&a), sizeof a) != 0 || netenv_send_local_addr(&s) != 0) {
      s.close();
      continue;
    }
    // The whole 16-byte answer frame.
    uint8_t answer[kTcpFrame];
    int have = 0;
    for (int i = 0; i < 200 && have < kTcpFrame; ++i) {
      // TCP may deliver the frame in pieces, so reads add up until 16 bytes are there; 0 means the
      // server closed the connection.
      const int n = s.recv_raw(answer + have, kTcpFrame - have, 0);
      if (n == 0) break;
      if (n < 0) {
        s.wait(10);
        continue;
      }
      have += n;
    }
    s.close();
    if (have < kTcpFrame) continue;
    // Bytes 0 to 3 hold the outside address and bytes 8 to 11 the local one. A TCP connection
    // shows nothing about the UDP port, so the local port is stored as the public one.
    memcpy(&local->public_ip, answer, 4);
    memcpy(&local->local_ip, answer + 8, 4);
    local->public_port = static_cast<uint32_t>(local->local_port);
    local->nat_type = local->public_ip == local->local_ip ? kNatTcpPublic : kNatTcpOnly;
    return 0;
  }
  return -1;
}

int netenv_probe_udp() { return netenv_probe_udp_servers(nat_test_servers); }

int netenv_probe_udp_servers(const uint32_t servers[2]) { return netenv_probe_udp_in_run(servers, upnp_run()); }

// Sends one newline to each server in turn and waits for two 4-byte replies, an acknowledgement
// and a second datagram. The verdict goes to udp_reachable, not to the return value: 0 means only
// that the socket was set up, while -2 and -3 report that it was not.
int netenv_probe_udp_in_run(const uint32_t servers[2], uint32_t run) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -2;
  const sockaddr_in any = make_addr(htonl(INADDR_ANY), static_cast<uint16_t>(random_port(kProbePortSpan)));
  if (::bind(fd, sa(&any), sizeof any) != 0) {
    ::close(fd);
    return -3;
  }
  const uint16_t port = netenv_ports().probe_udp;
  for (int k = 0; k < 2; ++k) {
    const uint32_t server = servers[k];
    if (server == 0) continue;
    const sockaddr_in to = make_addr(server, port);
    if (::sendto(fd, "\n", 1, 0, sa(&to), sizeof to) != 1) continue;
    bool ack = false, second = false;
    // At most two datagrams are read, each with a wait of 3 s, so a server can take about 6 s. A
    // datagram of the wrong size uses up one read.
    for (int r = 0; r < 2 && !(ack && second); ++r) {
      pollfd p{fd, POLLIN, 0};
      int w;
      do {
        w = ::poll(&p, 1, kProbeReadMs);
      } while (w < 0 && errno == EINTR);
      if (w <= 0) break;
      // The buffer is larger than a reply so that a longer datagram shows its size and is
      // rejected, not cut to four matching bytes.
      uint8_t d[8];
      const ssize_t n = ::recv(fd, d, sizeof d, 0);
      if (n != 4) continue;
      if (memcmp(d, SETTINGS_PROBE_ACK.data(), 4) == 0) ack = true;
      if (memcmp(d, SETTINGS_PROBE_SECOND.data(), 4) == 0) second = true;
    }
    if (ack && second) break;
    // Only an acknowledgement from the second server without the second datagram counts as
    // filtered. Silence proves nothing and leaves the mark alone, and a half answer from the first
    // server just moves on to the second.
    if (ack && k == 1) {
      // Only the run that asked may mark UDP filtered: a restart has reset
      // the mark and started a probe of its own.
      std::lock_guard<std::mutex> lock(reach_mutex);
      if (run == upnp_run()) udp_reachable.store(0);
      break;
    }
  }
  ::close(fd);
  return 0;
}

namespace {

// A new start: its own UPnP run and its own reachability verdict.
void begin_run() {
  // The lock makes the reset and the change of run one step. A verdict from an older run is either
  // stored before and overwritten here, or finds a different run number and is dropped.
  std::lock_guard<std::mutex> lock(reach_mutex);
  udp_reachable.store(1);
  upnp_reset();
}

}  // namespace

int netenv_start(PLOCAL* local) {
  begin_run();
  // 1. Resolve the service hosts.
  std::string doh;
  {
    // The setting is copied so that the lock is not held during name resolution.
    std::lock_guard<std::mutex> lock(service_settings_mutex);
    doh = doh_url;
  }
  int check;
  if (!doh.empty()) {
    // check is assigned only when doh_resolve returned 0; in the other case the fallback below
    // sets it.
    if (doh_resolve(doh.c_str(), service_hosts, kServiceHostCount) != 0 || (check = netenv_check_hosts()) != 0) {
      netenv_resolve_all();
      check = netenv_check_hosts();
    }
  } else {
    netenv_resolve_all();
    check = netenv_check_hosts();
    // Without a configured endpoint the system resolver goes first, and the default endpoint is
    // asked only when its answers fail the check.
    if (check != 0 && doh_resolve("default", service_hosts, kServiceHostCount) == 0) check = netenv_check_hosts();
  }
  // 2. Offline: no NAT test, gateway mapping or time synchronisation; the
  // clock keeps offset 0.
  if (check != 0) {
    // Being offline is not an error: the start succeeds with these defaults.
    offline_defaults(local);
    return 0;
  }
  // 3.
  if (netenv_detect_nat_udp(local) != 0 && netenv_detect_nat_tcp(local) != 0) {
    // Reached when both NAT tests failed. A public address that is already known is kept.
    local->nat_type = 0;
    local->public_port = static_cast<uint32_t>(local->local_port);
    if (local->public_ip == 0) local->public_ip = kPublicIpUnknown;
  }
  // 4.
  bool mapped_now = false;
  if (local->public_ip != local->local_ip) {
    if (local->flags & kLocalOrigin) {
      // A local origin maps its port here and waits for it; the other case leaves that to the
      // probe thread.
      upnp_add_mapping(local->public_ip, local->local_ip, local->public_port,
                       static_cast<uint32_t>(local->local_port));
      mapped_now = true;
    } else {
      {
        std::lock_guard<std::mutex> lock(probe_mutex);
        // Counted before the thread exists, so netenv_wait_probe cannot see 0 while the thread is
        // still starting.
        ++probe_running;
      }
      const PPROBEJOB job{local->public_ip,
                          local->local_ip,
                          local->public_port,
                          static_cast<uint32_t>(local->local_port),
                          {nat_test_servers[0], nat_test_servers[1]},
                          upnp_run()};
      try {
        std::thread(netenv_probe_thread, job).detach();
      } catch (...) {
        // The thread could not be created, so its count is taken back; the start goes on without a
        // probe.
        std::lock_guard<std::mutex> lock(probe_mutex);
        --probe_running;
      }
    }
  }
  // 5. An origin or cache that nobody can reach.
  if (peer_type_from_flags(static_cast<uint8_t>(local->flags >> 8)) != 2 && (local->nat_type & 0x0Fu) == 0) {
    if (mapped_now) upnp_remove_mapping(local);  // this process ends: leave no hole behind
    // A low nibble of 0 in nat_type means that neither test found a usable type. Only peer type 2
    // may start like that.
    return -102;
  }
  // 6.
  local->is_public = local->local_ip == local->public_ip ? 1 : 0;
  clock_init();
  return tsync_sync(local);
}

int netenv_wait_probe(int timeout_ms) {
  std::unique_lock<std::mutex> lock(probe_mutex);
  // Returns 1 at once when no probe is running, and 0 when the time runs out first.
  return probe_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return probe_running == 0; }) ? 1
                                                                                                           : 0;
}

void netenv_set_t_mode(PLOCAL* local) {
  // Keeps the high nibble and sets the low one to 2, so 0x11 becomes 0x12. A result of 0x62 turns
  // into 0x52, whose high nibble netenv_udp_usable accepts.
  uint32_t t = (local->nat_type & 0xF0u) | 0x02u;
  if (t == 0x62u) t = 0x52u;
  local->nat_type = t;
  local->flags |= kLocalTMode;
}

void netenv_set_s_mode(PLOCAL* local) {
  // Clears bit 0 and sets bit 2, leaving the high nibble: 0x51 becomes 0x54.
  local->nat_type = (local->nat_type & ~0x01u) | 0x04u;
  local->flags |= kLocalSMode;
}

int netenv_udp_usable(const PLOCAL* local) {
  // Only the high nibble counts, so the low-nibble changes of the two modes do not affect the
  // answer.
  const uint32_t c = local->nat_type & 0xF0u;
  return (c == 0x50u || c == 0x10u) ? 1 : 0;
}

void netenv_reset() {
  // Held to the end, so begin_run takes reach_mutex inside it; code that needs both must lock in
  // this order.
  std::lock_guard<std::mutex> lock(domain_mutex);
  // An empty domain is what lets the next netenv_set_domain take effect.
  service_domain[0] = '\0';
  memset(service_hosts, 0, sizeof service_hosts);
  memset(time_servers, 0, sizeof time_servers);
  nat_test_servers[0] = nat_test_servers[1] = 0;
  upnp_mapped.store(0);
  begin_run();
}
