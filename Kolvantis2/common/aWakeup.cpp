#include "aWakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "aTime.h"

namespace {

// Milliseconds until the deadline for poll: -1 for none, 0 once it has passed.
int sPollTimeout(uint64_t deadline) {
  if (deadline == aWAKEUP_NO_DEADLINE) return -1;
  const uint64_t now = aTime_GetMonotonicMSTicks();
  if (now >= deadline) return 0;
  const uint64_t left = deadline - now;
  return left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

}  // namespace

int aWakeup_Create() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void aWakeup_Signal(int wakeup) {
  if (wakeup < 0) return;
  const uint64_t one = 1;
  // A counter at its limit refuses, and then the waiter is woken already; nothing else fails.
  const ssize_t written = write(wakeup, &one, sizeof one);
  (void)written;
}

void aWakeup_Drain(int wakeup) {
  if (wakeup < 0) return;
  // One read takes the whole count; an empty counter answers EAGAIN.
  uint64_t count = 0;
  const ssize_t got = read(wakeup, &count, sizeof count);
  (void)got;
}

void aWakeup_Close(int* wakeup) {
  if (wakeup == nullptr || *wakeup < 0) return;
  close(*wakeup);
  *wakeup = -1;
}

uint64_t aWakeup_Deadline(uint32_t timeoutMs) {
  if (timeoutMs == UINT32_MAX) return aWAKEUP_NO_DEADLINE;
  return aTime_GetMonotonicMSTicks() + timeoutMs;
}

aWakeupResult aWakeup_Wait(int wakeup, int fd, short events, uint64_t deadline, short* revents) {
  if (revents != nullptr) *revents = 0;
  // poll skips an entry of descriptor -1, so either of the two may be absent.
  pollfd entries[2] = {{fd, events, 0}, {wakeup, POLLIN, 0}};
  const int ready = poll(entries, 2, sPollTimeout(deadline));
  if (ready < 0) return errno == EINTR ? aWAKEUP_INTERRUPTED : aWAKEUP_FAILED;
  if (ready == 0) return aWAKEUP_TIMED_OUT;
  if (entries[1].revents != 0) aWakeup_Drain(wakeup);
  if (entries[0].revents == 0) return aWAKEUP_WOKEN;
  if (revents != nullptr) *revents = entries[0].revents;
  return aWAKEUP_READY;
}
