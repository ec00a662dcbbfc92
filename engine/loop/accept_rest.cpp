/*
 * Keeps one process-wide list of listening descriptors, each with the monotonic time at which its
 * pause ends. accept_rested consults the list before it accepts and hands a failure to
 * accept_note_failure, which adds an entry or extends the one already there. accept_resting also
 * clears out expired entries, while accept_rest_left_ms only reads. The mutex guards the list
 * alone and is not held across accept4.
 */
#include "engine/loop/accept_rest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace {

struct Rest {
  int fd;
  uint64_t until_ms;
};

// A handful of listeners per process: a short list suffices. Entries whose
// rest is over are dropped as the list is read.
std::mutex g_mutex;
std::vector<Rest> g_rests;

}  // namespace

bool accept_resting(int fd) {
  const uint64_t now = clock_mono_ms();
  std::lock_guard<std::mutex> lock(g_mutex);
  bool resting = false;
  for (size_t i = 0; i < g_rests.size();) {
    if (g_rests[i].until_ms <= now) {
      // The last entry fills the gap and i stays where it is, so the moved entry is tested next.
      g_rests[i] = g_rests.back();
      g_rests.pop_back();
      continue;
    }
    resting = resting || g_rests[i].fd == fd;
    i++;
  }
  return resting;
}

int64_t accept_rest_left_ms(int fd) {
  const uint64_t now = clock_mono_ms();
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const Rest& r : g_rests)
    if (r.fd == fd && r.until_ms > now) return static_cast<int64_t>(r.until_ms - now);
  return 0;
}

void accept_note_failure(int fd, int err) {
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
  const uint64_t until = clock_mono_ms() + kAcceptRestMs;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Rest& r : g_rests) {
    if (r.fd == fd) {
      r.until_ms = until;
      return;
    }
  }
  g_rests.push_back(Rest{fd, until});
}

int accept_rested(int fd, sockaddr* addr, socklen_t* len) {
  if (accept_resting(fd)) return -1;
  int s;
  do {
    s = accept4(fd, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) {
    accept_note_failure(fd, errno);
    return -1;
  }
  if (s == 0) {  // descriptor 0 means "none" to the engine
    // The duplicate refers to the same connection, so closing 0 does not end it.
    const int other = fcntl(s, F_DUPFD_CLOEXEC, 1);
    close(s);
    if (other < 0) accept_note_failure(fd, errno);
    return other < 0 ? -1 : other;
  }
  return s;
}
