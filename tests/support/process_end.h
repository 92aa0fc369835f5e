#pragma once
// Waiting for the end of a process that is not a child of the test (a converter's own process, a
// child of a server under test): its pidfd turns readable when it ends, whoever reaps it.
#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>

namespace vaxo_test {

// Whether process `pid` ends within `within` (true at once when it is gone already).
inline bool ends_within(pid_t pid, std::chrono::milliseconds within) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd ended{pidfd, POLLIN, 0};
  const bool done = ::poll(&ended, 1, static_cast<int>(within.count())) == 1;
  ::close(pidfd);
  return done;
}

}  // namespace vaxo_test
