// Network environment: service host names, offline defaults, the -S and -T
// switches.
#include "engine/netenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/channel.h"

namespace {

std::mutex domain_mutex;
char service_domain[kServiceDomainMax + 1] = "";
PSVCHOST service_hosts[kServiceHostCount] = {};

constexpr const char* kHostPrefixes[kServiceHostCount] = {"tm1", "tm2", "tm3", "tm4",
                                                          "as1", "as2", "as3", "as4"};
constexpr uint16_t kLocalProbePort = 62384;
constexpr uint32_t kOfflinePortBase = 34299;
constexpr uint32_t kOfflinePortSpan = 8000;

// The local address that routes outwards: a UDP socket connected to a fixed
// address (nothing is sent), then its local name. 0 on failure.
uint32_t route_local_ipv4() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kLocalProbePort);
  uint32_t ip = 0;
  if (inet_pton(AF_INET, SETTINGS_LOCAL_PROBE_ADDRESS, &to.sin_addr) == 1 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) ip = me.sin_addr.s_addr;
  }
  close(fd);
  return ip;
}

}  // namespace

void netenv_set_domain(const char* suffix) {
  std::lock_guard<std::mutex> lock(domain_mutex);
  if (service_domain[0] != '\0') return;
  const size_t n = suffix ? strlen(suffix) : 0;
  const char* use = (n >= 5 && n <= kServiceDomainMax) ? suffix : SETTINGS_SERVICE_DOMAIN_DEFAULT;
  snprintf(service_domain, sizeof service_domain, "%s", use);
  for (int i = 0; i < kServiceHostCount; ++i) {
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

const char* netenv_ip_text(uint32_t ip) {
  thread_local char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = '\0';
  return text;
}

void netenv_local_addr(PLOCAL* local) {
  in_addr a{};
  if (inet_pton(AF_INET, local->bind_address, &a) == 1 && a.s_addr != 0) {
    local->local_ip = a.s_addr;
    return;
  }
  local->local_ip = route_local_ipv4();
}

int netenv_start(PLOCAL* local) {
  // No service host resolves in this build: the offline defaults. No NAT
  // test, gateway mapping or time synchronisation follows; the clock keeps
  // offset 0.
  local->nat_type = kNatSamePort;
  local->local_port = static_cast<int32_t>(kOfflinePortBase + static_cast<uint32_t>(rand()) % kOfflinePortSpan);
  local->public_port = static_cast<uint32_t>(local->local_port);
  local->public_ip = kPublicIpUnknown;
  netenv_local_addr(local);
  clock_init();
  return 0;
}

void netenv_set_t_mode(PLOCAL* local) {
  uint32_t t = (local->nat_type & 0xF0u) | 0x02u;
  if (t == 0x62u) t = 0x52u;
  local->nat_type = t;
  local->flags |= kLocalTMode;
}

void netenv_set_s_mode(PLOCAL* local) {
  local->nat_type = (local->nat_type & ~0x01u) | 0x04u;
  local->flags |= kLocalSMode;
}

int netenv_udp_usable(const PLOCAL* local) {
  const uint32_t c = local->nat_type & 0xF0u;
  return (c == 0x50u || c == 0x10u) ? 1 : 0;
}
