// One try for an exclusive flock on an open descriptor, as every lock of this system takes it
// (a serial port, an update's module directory, an attribute file's lock file): without waiting,
// again after an interrupting signal, and with a file system that has no locks (or none left)
// told apart from another holder, so that the caller can go on without the lock there.
#pragma once

enum aFileLockResult {
  aFILELOCK_TAKEN,           // this open file description holds the lock now
  aFILELOCK_HELD_ELSEWHERE,  // another open file description holds it
  aFILELOCK_UNAVAILABLE,     // it cannot be had here (ENOLCK, EOPNOTSUPP, ...); errno says why
};

aFileLockResult aFileLock_TryExclusive(int fd);
