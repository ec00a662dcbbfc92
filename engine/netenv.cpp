// Network environment: service host names, offline defaults, the -S and -T
// switches.
#include "engine/netenv.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/settings.h"
#include "engine/channel.h"
#include "engine/link.h"

namespace {

// Serialises netenv_set_domain only; the getters read without it, so the domain has to be set
// before other threads use them.
std::mutex domain_mutex;
char service_domain[kServiceDomainMax + 1] = "";
PSVCHOST service_hosts[kServiceHostCount] = {};

constexpr const char* kHostPrefixes[kServiceHostCount] = {"tm1", "tm2", "tm3", "tm4",
                                                          "as1", "as2", "as3", "as4"};
constexpr uint32_t kOfflinePortBase = 34299;
constexpr uint32_t kOfflinePortSpan = 8000;

}  // namespace

void netenv_set_domain(const char* suffix) {
  std::lock_guard<std::mutex> lock(domain_mutex);
  // A non-empty domain marks the table as built, so the names stay fixed once callers hold
  // pointers to them.
  if (service_domain[0] != '\0') return;
  const size_t n = suffix ? strlen(suffix) : 0;
  const char* use = (n >= 5 && n <= kServiceDomainMax) ? suffix : SETTINGS_SERVICE_DOMAIN_DEFAULT;
  snprintf(service_domain, sizeof service_domain, "%s", use);
  for (int i = 0; i < kServiceHostCount; ++i) {
    // The longest name is a three-character prefix plus 60 characters, which with its terminator
    // exactly fills the 64-byte name.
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
  // One buffer per thread: a second call on the same thread overwrites the text returned by the
  // first.
  thread_local char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = '\0';
  return text;
}

void netenv_local_addr(PLOCAL* local) {
  uint32_t ip = 0;
  // A bind address that resolves to 0 names no interface, so it also falls through to the route
  // lookup.
  if (net_resolve_first(local->bind_address, &ip) && ip != 0) {
    local->local_ip = ip;
    return;
  }
  uint16_t port = 0;
  if (net_local_ipv4(&ip, &port) != 0) ip = 0;
  local->local_ip = ip;
}

// Overwrites nat_type, so the -T and -S changes to it last only when applied afterwards.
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
  // A TCP-only 0x60 becomes 0x62, then 0x52, which netenv_udp_usable accepts; 0x51 gives 0x52
  // directly.
  if (t == 0x62u) t = 0x52u;
  local->nat_type = t;
  local->flags |= kLocalTMode;
}

void netenv_set_s_mode(PLOCAL* local) {
  // 0x51 becomes 0x54. The class nibble stays, but a later netenv_set_t_mode clears the 0x04
  // again.
  local->nat_type = (local->nat_type & ~0x01u) | 0x04u;
  local->flags |= kLocalSMode;
}

int netenv_udp_usable(const PLOCAL* local) {
  const uint32_t c = local->nat_type & 0xF0u;
  return (c == 0x50u || c == 0x10u) ? 1 : 0;
}
