/*
 * Tries once, without blocking, for an exclusive flock, repeating the call only when a signal
 * interrupts it.
 */
#include "aFileLock.h"

#include <sys/file.h>

#include <cerrno>

aFileLockResult aFileLock_TryExclusive(int fd) {
  int taken = 0;
  do {
    taken = flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken == 0) return aFILELOCK_TAKEN;
  // Only EWOULDBLOCK means another holder; any other errno means locking is unavailable here.
  return errno == EWOULDBLOCK ? aFILELOCK_HELD_ELSEWHERE : aFILELOCK_UNAVAILABLE;
}
