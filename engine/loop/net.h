// Network helpers every loop of both programs uses: name resolution (a name
// under .invalid never resolves and sends no query), the local address,
// whole reads of a blocking socket, the standard-input command lines, and
// the guard that keeps descriptors 0..2 open.
#pragma once

#include <cstdint>

int net_resolve_ipv4(const char* host, uint32_t* out, int max = 8);
int net_resolve_first(const char* host, uint32_t* ip);
int url_host_is_ip(const char* url);
int net_local_ipv4(uint32_t* ip, uint16_t* port);
int sock_local_address(int fd, uint32_t* ip, uint16_t* port);
int sock_recv_exact(int fd, void* buffer, int n);
int cmd_read_stdin(char* buffer, int size);
// True once a read of standard input found its end (not at a terminal): a
// loop then leaves it out of its wait set.
bool cmd_stdin_at_eof();
// True while a complete line read earlier waits to be taken.
bool cmd_stdin_line_waiting();
// Opens any closed descriptor 0..2 on the null device, so that a descriptor
// value of 0 keeps meaning "none". Call once at start-up.
void net_guard_std_descriptors();
