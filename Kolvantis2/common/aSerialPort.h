// Opening a serial port for one process at a time. Every open of a serial port (the serial
// streams, the recovery clients) goes through here: a path that is no terminal is refused first,
// then the port is locked with flock, before anything reads or changes its settings or flushes
// it, so that a port another process is using is left exactly as it was. The lock belongs to the
// open file description and lasts until the descriptor is closed; it keeps out every other open
// that locks the port the same way (this program included, in this process too), not a program
// that opens the port without a lock.
// A process that is to keep a port over several opens (a recovery, from the fingerprint to the
// programming) holds it with aSerialPort_Hold: the lock then sits on a descriptor of its own
// that nothing reads, and the process's opens of that port (by its device, so that a symbolic
// link or a bind mount to it counts as the same port) go on under it, one open at a time.
#pragma once

#include "aError.h"

// Opens the port at path for reading and writing (no controlling terminal, non-blocking, closed
// on exec) and takes an exclusive lock on it without waiting. aErrNone with the descriptor in
// *fd. aErrBusy when another open of the port holds the lock, or when the port is held by this
// process (aSerialPort_Hold) and another open under the hold is still open: the port is closed
// again, nothing was read, set, flushed or written. When the lock fails for another reason
// (locks not supported there, none left), that is traced under aDEBUG_LINK and the port is used
// without it. aErrNotFound, aErrPermission or aErrIO when the port cannot be opened (errno stays
// as open() left it); aErrIO (errno ENOTTY) for a file that is no terminal, whose lock is never
// tried; aErrParam for a null path or fd. *fd is set only on success. A port this process holds
// is opened without taking the lock.
aErr aSerialPort_Open(const char* path, int* fd);

// Closes a descriptor that aSerialPort_Open gave: its lock ends, or under a hold the port is
// free for the hold's next open (and is let go when the hold was released meanwhile).
void aSerialPort_Close(int fd);

// Holds the port at path for this process until aSerialPort_Release: opens it as
// aSerialPort_Open does, with the same errors (aErrBusy when any other open holds its lock, in
// this process too), and keeps the lock on that descriptor, *hold, which nothing is to read or
// write. Where the port cannot be locked at all the descriptor is given without a hold.
aErr aSerialPort_Hold(const char* path, int* hold);

// Ends a hold that aSerialPort_Hold gave. The port's lock goes at once when no open under the
// hold is left; else it stays until that open is closed.
void aSerialPort_Release(int hold);
