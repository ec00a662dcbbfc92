/*
 * Wraps the descriptor array of one poll call: add and want fill it, wait runs poll, and the query
 * methods search it for a descriptor's result. Descriptors of 0 or below are ignored on entry.
 */
#include "engine/loop/read_set.h"

#include <cerrno>

void PREADSET::add(int fd, short events) {
  if (fd <= 0) return;
  fds.push_back(pollfd{fd, events, 0});
}

// Merges events into an existing entry, because the lookups stop at the first match and would miss
// a second one.
void PREADSET::want(int fd, short events) {
  if (fd <= 0) return;
  for (auto& p : fds)
    if (p.fd == fd) {
      p.events = static_cast<short>(p.events | events);
      return;
    }
  fds.push_back(pollfd{fd, events, 0});
}

const pollfd* PREADSET::find(int fd) const {
  for (const auto& p : fds)
    if (p.fd == fd) return &p;
  return nullptr;
}

int PREADSET::wait(int ms) {
  for (auto& p : fds) p.revents = 0;
  int r = poll(fds.data(), fds.size(), ms);
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

bool PREADSET::readable(int fd) const {
  // Hang-ups and errors count as readable, so the caller's read meets them instead of poll
  // returning at once again and again.
  for (const auto& p : fds)
    if (p.fd == fd) return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return false;
}

bool PREADSET::writable(int fd) const {
  for (const auto& p : fds)
    if (p.fd == fd) return (p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
  return false;
}

bool PREADSET::idle(int fd) const {
  for (const auto& p : fds)
    if (p.fd == fd) return p.revents == 0;
  return false;
}
