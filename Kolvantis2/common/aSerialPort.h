// Opening a serial port for one process at a time. Every open of a serial port (the serial
// streams, the recovery clients) goes through here: the port is locked with flock right after
// open(), before anything reads or changes its settings or flushes it, so that a port another
// process is using is left exactly as it was. The lock belongs to the open file description
// and lasts until the descriptor is closed; it keeps out every other process that locks the
// port the same way (this program included), not a program that opens the port without a lock.
// The process notes each port it holds by its device (so that a symbolic link or a bind mount
// to the same port counts as the same port): a later open of that port by the same process,
// which the lock would refuse, opens the path without the lock, the first open keeping it.
#pragma once

#include "aError.h"

// Opens the port at path for reading and writing (no controlling terminal, non-blocking, closed
// on exec) and takes an exclusive lock on it without waiting. aErrNone with the descriptor in
// *fd. aErrBusy when another open of the port holds the lock: the port is closed again, nothing
// was read, set, flushed or written. When the lock fails for another reason (locks not
// supported there, none left), that is traced under aDEBUG_LINK and the port is used without
// it. aErrNotFound, aErrPermission or aErrIO when the port cannot be opened (errno stays as
// open() left it); aErrParam for a null path or fd. *fd is set only on success. A port this
// process holds through an earlier open that is still open is opened without taking the lock.
aErr aSerialPort_Open(const char* path, int* fd);

// Closes a descriptor that aSerialPort_Open gave. Closing the one that took the lock ends the
// lock and the process's note of the port; later opens of the port lock it afresh.
void aSerialPort_Close(int fd);
