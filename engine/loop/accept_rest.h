// Listeners out of descriptors. When the process has no descriptor left
// (EMFILE, ENFILE) or the kernel no memory for one (ENOBUFS, ENOMEM),
// accept fails while the connection stays queued: the listener stays
// readable, and a loop that waits on it and tries again at once spins. Such
// a listener rests for a while instead: the loops leave it out of their wait
// sets and do not accept on it until the rest is over, then try again (the
// queued connections are taken as soon as descriptors are free). Shared by
// every listener of both programs (peer listeners, play port, control
// socket); safe from any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// How long a listener rests after such a failure.
constexpr uint32_t kAcceptRestMs = 100;

// True while the listening descriptor fd rests.
bool accept_resting(int fd);
// Milliseconds until fd's rest is over; 0 when it does not rest.
int64_t accept_rest_left_ms(int fd);
// Notes a failed accept on fd with its errno: a shortage of descriptors or
// memory starts a rest; any other error changes nothing.
void accept_note_failure(int fd, int err);
// Accepts one waiting connection on fd, non-blocking and close-on-exec (the
// result is never descriptor 0). -1 while fd rests, when nothing waits, or
// when the accept failed (a shortage then starts a rest).
int accept_rested(int fd, sockaddr* addr, socklen_t* len);
