// Network environment of this peer: the service host table formed from one
// domain suffix (time servers tm1..tm4, access servers as1..as4) and its
// resolution (system resolver threads, DNS over HTTPS), the NAT type found by
// probes to the access servers (reliable UDP on two ports, TCP), the
// reachability probe and UPnP mapping of a peer behind a NAT, the public and
// local address, and the two transport switches (-S, -T). Without any
// reachable service host netenv_start takes the offline defaults (NAT type
// 0x51, a random port in 34299..42298, public address unknown, clock offset 0).
#pragma once

#include <atomic>
#include <cstdint>

struct PLOCAL;

// One entry of the service-host table.
struct PSVCHOST {
  char name[64];
  uint32_t ip;  // network order, 0 while unresolved
};

constexpr int kServiceHostCount = 8;  // tm1..tm4, as1..as4
constexpr int kServiceDomainMax = 60;
constexpr int kTimeServerCount = 4;

// NAT type codes (PLOCAL.nat_type).
enum : uint32_t {
  kNatPublic = 0x13,     // public address equals the local address
  kNatSamePort = 0x51,   // behind a NAT that kept the port; the offline default
  kNatOtherPort = 0x50,  // behind a NAT that changed the port
  kNatTcpOnly = 0x60,    // only the TCP test answered, behind a NAT
  kNatTcpPublic = 0x12,  // only the TCP test answered, public address
};

// Ports of the access servers: the UDP NAT test's servers A and B, the TCP
// NAT test and the UDP reachability probe. The defaults are the deployment's
// (3923, 3924, 3925, 3925); tests set their own.
struct PNETENV_PORTS {
  uint16_t nat_udp_a = 3923;
  uint16_t nat_udp_b = 3924;
  uint16_t nat_tcp = 3925;
  uint16_t probe_udp = 3925;
};
void netenv_set_ports(const PNETENV_PORTS& ports);
PNETENV_PORTS netenv_ports();

// Set by the detached probe thread, read by the client's channel loop.
extern std::atomic<uint8_t> upnp_mapped;    // 1 once the gateway took the mapping
extern std::atomic<uint8_t> udp_reachable;  // 0 once the probe showed UDP filtered

// Once per process (later calls do nothing): takes the suffix when it has 5 to
// 60 characters, else the built-in default; a suffix beginning with '.' gives
// "tm1<suffix>" .. "tm4<suffix>", "as1<suffix>" .. "as4<suffix>", any other
// suffix becomes all eight names unchanged. Null means the default.
void netenv_set_domain(const char* suffix);
// The suffix in use ("" before netenv_set_domain).
const char* netenv_get_domain();
// The eight service hosts, in the order tm1..tm4, as1..as4.
const PSVCHOST* netenv_service_hosts();
PSVCHOST* netenv_service_hosts_mut();
// The four time-server addresses (network order, 0 for none) copied by
// netenv_check_hosts; the time synchronisation asks them.
const uint32_t* netenv_time_servers();
void netenv_set_time_servers(const uint32_t servers[kTimeServerCount]);
// The two access servers of the last complete UDP NAT test (0 for none).
const uint32_t* netenv_nat_test_servers();
// Dotted text of an IPv4 address in network order.
const char* netenv_ip_text(uint32_t ip);

// Discovers the network environment of the local peer: 0, or -102 when this
// peer is an origin or a cache kind and no transport is left on which peers
// can reach it.
int netenv_start(PLOCAL* local);
// local_ip from the bind address, else the address that routes outwards, else 0.
void netenv_local_addr(PLOCAL* local);
// Resolves the eight service host names with the system resolver, one thread
// per name; returns when all are done.
void netenv_resolve_all();
// 0 (time servers copied), -1 no time server resolved, -2 all four resolved to
// as1's one address (a resolver that answers every name alike). The check is
// skipped when the eight names are one name (one host for every service).
int netenv_check_hosts();
// NAT type by the reliable-UDP test: 0 when a type was found, else -1.
int netenv_detect_nat_udp(PLOCAL* local);
// NAT type by the TCP test: 0 or -1.
int netenv_detect_nat_tcp(PLOCAL* local);
// The UDP reachability probe to the NAT test servers: 0; -2 no socket; -3 no bind.
int netenv_probe_udp();
// The same probe against the two given servers (0 entries are skipped).
int netenv_probe_udp_servers(const uint32_t servers[2]);
// The same for the start whose UPnP run is `run`: a verdict reached after a
// later start (netenv_reset or netenv_start) is dropped.
int netenv_probe_udp_in_run(const uint32_t servers[2], uint32_t run);
// -T: nat_type = (nat_type & 0xF0) | 0x02, 0x62 becomes 0x52; flags |= 0x0002.
void netenv_set_t_mode(PLOCAL* local);
// -S: nat_type = (nat_type & ~0x01) | 0x04; flags |= 0x0004.
void netenv_set_s_mode(PLOCAL* local);
// 1 when the NAT class (nat_type & 0xF0) is 0x50 or 0x10, else 0.
int netenv_udp_usable(const PLOCAL* local);
// Waits (up to timeout_ms) for a detached probe thread to finish; 1 when none
// runs any more. For an orderly shutdown and for tests.
int netenv_wait_probe(int timeout_ms);

// Forgets the domain, the host tables and the flags, as at process start.
// For tests, which run several discoveries in one process.
void netenv_reset();
