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

// A port this process holds the lock of, and the descriptor whose open file description
// carries the lock.
struct HeldPort {
  PortIdentity identity;
  int fd;
};

std::mutex sHeldMutex;
std::vector<HeldPort> sHeld;  // guarded by sHeldMutex

bool sHeldHere(const PortIdentity& identity) {
  for (const HeldPort& held : sHeld)
    if (held.identity == identity) return true;
  return false;
}

}  // namespace

aErr aSerialPort_Open(const char* path, int* fd) {
  if (path == nullptr || fd == nullptr) return aErrParam;
  const int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) return sOpenError(errno);

  // Held across the lock and the note, so that two threads cannot both take the port as new.
  std::lock_guard<std::mutex> guard(sHeldMutex);
  PortIdentity identity;
  const bool known = sIdentityOf(port, &identity);
  // This process holds the port already (under this path or another one): a second lock
  // would be refused by the first one.
  if (known && sHeldHere(identity)) {
    *fd = port;
    return aErrNone;
  }

  // First of all: a port that another process holds must not see even a settings query.
  const aFileLockResult locked = aFileLock_TryExclusive(port);
  if (locked == aFILELOCK_HELD_ELSEWHERE) {
    close(port);
    errno = EWOULDBLOCK;
    return aErrBusy;
  }
  if (locked == aFILELOCK_UNAVAILABLE)
    aTRACE(aDEBUG_LINK, "Serial port %s cannot be locked (%s); it is used without the lock\n", path,
           strerror(errno));
  else if (known)
    sHeld.push_back(HeldPort{identity, port});
  *fd = port;
  return aErrNone;
}

void aSerialPort_Close(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> guard(sHeldMutex);
    for (auto held = sHeld.begin(); held != sHeld.end(); ++held) {
      if (held->fd == fd) {
        sHeld.erase(held);
        break;
      }
    }
    // Closed under the guard: the descriptor's number cannot be given to another open and
    // noted before its note is gone.
    close(fd);
  }
}
