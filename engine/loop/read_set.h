// The read set: the descriptors an engine loop waits on, and what the wait
// found on each.
#pragma once

#include <poll.h>

#include <vector>

// The read set the engine loop gathers once per turn with one poll.  Built
// by the loop (station_select_sockets, the client's session loop) and handed
// to the listening records; accepted players get none.
struct PREADSET {
  std::vector<pollfd> fds;

  void clear() { fds.clear(); }
  // Adds fd for readability, or for the given events (each descriptor once).
  void add(int fd) { add(fd, POLLIN); }
  void add(int fd, short events);
  // Adds events to fd's entry (adds the entry when fd is not gathered yet).
  void want(int fd, short events);
  // fd's entry, or null when fd was not gathered.
  const pollfd* find(int fd) const;
  // Waits up to ms for the gathered events; the result of poll (count, 0,
  // or -1 with errno; EINTR counts as 0).
  int wait(int ms);
  // 1 when fd was gathered and is readable (or has an error pending).
  bool readable(int fd) const;
  // 1 when fd was gathered for writability and is writable (or failed).
  bool writable(int fd) const;
  // 1 when fd was gathered and the wait found nothing on it.
  bool idle(int fd) const;
};
