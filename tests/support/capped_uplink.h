// Two namespaces joined by a veth pair whose first end sends through a
// tbf cap of 8 Mbit/s with a 4 MB queue: the kernel holds what the uplink
// cannot send yet and drops nothing, so a sender behind it meets a socket
// that refuses datagrams. The first namespace is SUBNET.1, the second
// SUBNET.2 (SUBNET is three octets, "10.88.0").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/netns_lab.h"

struct CappedUplink {
  std::string sender, receiver;
  std::string sender_if;  // the capped interface, in the sender's namespace
};

// Bytes waiting in the cap's queue now ("backlog 1234b 2p" of tc -s), -1
// when tc says nothing readable.
inline long tbf_backlog_bytes(const CappedUplink& u) {
  const std::string q = NetnsLab::output_in(u.sender, "tc -s qdisc show dev " + u.sender_if);
  const size_t at = q.find("backlog ");
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const long v = strtol(q.c_str() + at + 8, &end, 10);
  if (end == nullptr || end == q.c_str() + at + 8) return -1;
  if (*end == 'K') return v * 1024;
  if (*end == 'M') return v * 1024 * 1024;
  return v;
}

// Why the lab cannot be made here (root, ip, nft, tc), else "".
inline std::string capped_uplink_missing() {
  if (std::string why = NetnsLab::missing(); !why.empty()) return why;
  if (std::system("command -v tc >/dev/null 2>&1") != 0) return "the tc tool is not installed";
  return "";
}

// `tag` is one letter that keeps the interface names of tests running side
// by side apart.
inline CappedUplink capped_uplink(NetnsLab& lab, char tag, const std::string& subnet) {
  CappedUplink u{lab.add("a"), lab.add("b"), ""};
  const std::string pid = std::to_string(getpid() % 100000);
  const std::string ifa = std::string(1, tag) + "a" + pid, ifb = std::string(1, tag) + "b" + pid;
  lab.veth(u.sender, ifa, subnet + ".1/24", u.receiver, ifb, subnet + ".2/24");
  lab.in(u.sender, "tc qdisc add dev " + ifa + " root tbf rate 8mbit burst 16kb limit 4mb");
  u.sender_if = ifa;
  return u;
}

inline sockaddr_in lab_address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
