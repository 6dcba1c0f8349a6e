// Opening a serial port under its lock.
#include "aSerialPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aDebug.h"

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
  int locked = 0;
  do {
    locked = flock(port, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      close(port);
      errno = error;
      return aErrBusy;
    }
    aTRACE(aDEBUG_LINK, "Serial port %s cannot be locked (%s); it is used without the lock\n", path,
           strerror(error));
  }
  *fd = port;
  return aErrNone;
}
