// A TCP socket listening on 127.0.0.1 on a port the kernel picks, for test
// servers and for ports a test keeps busy.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace test_support {

// The listening socket (-1 when it cannot be made); *port gets its port.
inline int listen_loopback(int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *port = 0;
    return fd;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace test_support
