// Opening a serial port under its lock.
#include "aSerialPort.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

aErr aSerialPort_Open(const char* path, int* fd) {
  if (path == nullptr || fd == nullptr) return aErrParam;
  const int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) return sOpenError(errno);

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
  *fd = port;
  return aErrNone;
}
