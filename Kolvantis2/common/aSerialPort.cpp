// Opening a serial port under its lock.
#include "aSerialPort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "aDebug.h"
#include "aFileLock.h"

namespace {

aErr sOpenError(int error) {
  switch (error) {
    case ENOENT:
      return aErrNotFound;
    case EACCES:
      return aErrPermission;
    default:
      return aErrIO;
  }
}

// What a descriptor opened: a port (a character device) by its device number, so that each
// name of it (another device node, a symbolic link, a bind mount) counts as the same; any
// other file by its file system and inode.
struct PortIdentity {
  bool device = false;
  dev_t number = 0;
  ino_t inode = 0;

  bool operator==(const PortIdentity& other) const {
    return device == other.device && number == other.number && inode == other.inode;
  }
};

bool sIdentityOf(int fd, PortIdentity* identity) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  identity->device = S_ISCHR(info.st_mode);
  identity->number = identity->device ? info.st_rdev : info.st_dev;
  identity->inode = identity->device ? 0 : info.st_ino;
  return true;
}

// A port this process holds (aSerialPort_Hold): the descriptor whose open file description
// carries the lock, and the one open under the hold.
struct HeldPort {
  PortIdentity identity;
  int hold;
  int open = -1;          // the open under the hold, or -1
  bool released = false;  // the hold is released and goes with that open's close
};

std::mutex sHeldMutex;
std::vector<HeldPort> sHeld;  // guarded by sHeldMutex

HeldPort* sHeldHere(const PortIdentity& identity) {
  for (HeldPort& held : sHeld)
    if (held.identity == identity) return &held;
  return nullptr;
}

// Opens the file at path as a port. A file that is no terminal is closed again before anything
// else is tried on it (asking whether it is one changes nothing on a port another process
// holds), so that no lock is ever taken on a file that cannot be a port.
aErr sOpenPort(const char* path, int* port) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sOpenError(errno);
  if (!isatty(fd)) {
    close(fd);
    errno = ENOTTY;
    return aErrIO;
  }
  *port = fd;
  return aErrNone;
}

// Takes the lock of the port open on fd. aErrBusy when another open file description holds it:
// the port is closed again. Else aErrNone, with *locked (when given) telling whether fd holds
// the lock now.
aErr sLockPort(const char* path, int fd, bool* locked = nullptr) {
  // First of all: a port that another process holds must not see even a settings query.
  const aFileLockResult result = aFileLock_TryExclusive(fd);
  if (result == aFILELOCK_HELD_ELSEWHERE) {
    close(fd);
    errno = EWOULDBLOCK;
    return aErrBusy;
  }
  if (result == aFILELOCK_UNAVAILABLE)
    aTRACE(aDEBUG_LINK, "Serial port %s cannot be locked (%s); it is used without the lock\n", path,
           strerror(errno));
  if (locked != nullptr) *locked = result == aFILELOCK_TAKEN;
  return aErrNone;
}

}  // namespace

aErr aSerialPort_Open(const char* path, int* fd) {
  if (path == nullptr || fd == nullptr) return aErrParam;
  int port = -1;
  const aErr opened = sOpenPort(path, &port);
  if (opened != aErrNone) return opened;

  // Held across the look at the holds and the lock, so that a hold taken meanwhile is seen.
  std::lock_guard<std::mutex> guard(sHeldMutex);
  PortIdentity identity;
  HeldPort* held = sIdentityOf(port, &identity) ? sHeldHere(identity) : nullptr;
  if (held != nullptr) {
    // This process holds the port (under this path or another one): the hold's lock would
    // refuse a lock of this open, which goes on under the hold, one at a time.
    if (held->open >= 0) {
      close(port);
      errno = EWOULDBLOCK;
      return aErrBusy;
    }
    held->open = port;
    *fd = port;
    return aErrNone;
  }

  const aErr taken = sLockPort(path, port);
  if (taken != aErrNone) return taken;
  *fd = port;
  return aErrNone;
}

void aSerialPort_Close(int fd) {
  if (fd < 0) return;
  // Closed under the guard: the descriptor's number cannot be given to another open and taken
  // for the open under a hold before the hold knows it closed.
  std::lock_guard<std::mutex> guard(sHeldMutex);
  close(fd);
  for (auto held = sHeld.begin(); held != sHeld.end(); ++held) {
    if (held->open != fd) continue;
    held->open = -1;
    if (held->released) {
      close(held->hold);
      sHeld.erase(held);
    }
    break;
  }
}

aErr aSerialPort_Hold(const char* path, int* hold) {
  if (path == nullptr || hold == nullptr) return aErrParam;
  int port = -1;
  const aErr opened = sOpenPort(path, &port);
  if (opened != aErrNone) return opened;

  std::lock_guard<std::mutex> guard(sHeldMutex);
  // A hold of this process, or any open of it, has the lock already: this one is refused.
  bool locked = false;
  const aErr taken = sLockPort(path, port, &locked);
  if (taken != aErrNone) return taken;
  PortIdentity identity;
  if (locked && sIdentityOf(port, &identity)) sHeld.push_back(HeldPort{identity, port});
  *hold = port;
  return aErrNone;
}

void aSerialPort_Release(int hold) {
  if (hold < 0) return;
  std::lock_guard<std::mutex> guard(sHeldMutex);
  for (auto held = sHeld.begin(); held != sHeld.end(); ++held) {
    if (held->hold != hold) continue;
    // An open under the hold keeps the port locked until it is closed.
    if (held->open >= 0) {
      held->released = true;
      return;
    }
    sHeld.erase(held);
    break;
  }
  close(hold);
}
