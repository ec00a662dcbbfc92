// Network environment of this peer: the service host names formed from one
// domain suffix, the public and local address, the NAT type word and the two
// transport switches (-S, -T).
//
// This build knows no reachable service hosts: netenv_start takes the offline
// defaults (NAT type 0x51, a random port in 34299..42298, public address
// unknown, clock offset 0).
#pragma once

#include <cstdint>

struct PLOCAL;

// One entry of the service-host table.
struct PSVCHOST {
  char name[64];
  uint32_t ip;  // network order, 0 while unresolved
};

constexpr int kServiceHostCount = 8;  // tm1..tm4, as1..as4
constexpr int kServiceDomainMax = 60;

// NAT type codes (PLOCAL.nat_type).
enum : uint32_t {
  kNatPublic = 0x13,     // public address equals the local address
  kNatSamePort = 0x51,   // behind a NAT that kept the port; the offline default
  kNatOtherPort = 0x50,  // behind a NAT that changed the port
  kNatTcpOnly = 0x60,    // only the TCP test answered, behind a NAT
  kNatTcpPublic = 0x12,  // only the TCP test answered, public address
};

// Once per process (later calls do nothing): takes the suffix when it has 5 to
// 60 characters, else the built-in default; a suffix beginning with '.' gives
// "tm1<suffix>" .. "tm4<suffix>", "as1<suffix>" .. "as4<suffix>", any other
// suffix becomes all eight names unchanged. Null means the default.
void netenv_set_domain(const char* suffix);
// The suffix in use ("" before netenv_set_domain).
const char* netenv_get_domain();
// The eight service hosts, in the order tm1..tm4, as1..as4.
const PSVCHOST* netenv_service_hosts();
// Dotted text of an IPv4 address in network order.
const char* netenv_ip_text(uint32_t ip);
// Discovers the network environment of the local peer. 0 (the offline
// defaults always leave a transport on which peers can reach us).
int netenv_start(PLOCAL* local);
// local_ip from the bind address, else the address that routes outwards, else 0.
void netenv_local_addr(PLOCAL* local);
// -T: nat_type = (nat_type & 0xF0) | 0x02, 0x62 becomes 0x52; flags |= 0x0002.
void netenv_set_t_mode(PLOCAL* local);
// -S: nat_type = (nat_type & ~0x01) | 0x04; flags |= 0x0004.
void netenv_set_s_mode(PLOCAL* local);
// 1 when the NAT class (nat_type & 0xF0) is 0x50 or 0x10, else 0.
int netenv_udp_usable(const PLOCAL* local);
