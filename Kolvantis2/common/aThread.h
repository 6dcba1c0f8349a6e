// Joinable threads, and the signal block every thread of the library starts with.
#pragma once

#include <signal.h>

typedef void* (*aThreadRoutine)(void* argument);

struct aThread;

// New joinable thread running routine(argument), made with the asynchronous signals blocked
// (aThreadSignalBlock); null for a null routine or when memory or the thread cannot be had
// (nothing stays allocated then).
aThread* aThread_Create(aThreadRoutine routine, void* argument);

// Waits for the thread to end, frees the handle and nulls the caller's pointer. Returns the
// POSIX join result unchanged (0 on success); EINVAL for a null pointer or handle.
int aThread_Destroy(aThread** thread);

// Gives up the processor for a moment (5 microseconds).
void aThread_Yield(void);

// Blocks the asynchronous signals on the calling thread while it lives and puts the caller's
// mask back when it goes. A thread made meanwhile inherits the block: the library's own threads
// take no signal (signals belong to the application, and none cuts a wait of theirs short), and
// no call made meanwhile is interrupted by one. A signal that comes meanwhile waits, and is
// delivered once the mask is back. The signals of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS) stay open: delivered while blocked, they would end the process without a
// report.
class aThreadSignalBlock {
 public:
  aThreadSignalBlock();
  ~aThreadSignalBlock();
  aThreadSignalBlock(const aThreadSignalBlock&) = delete;
  aThreadSignalBlock& operator=(const aThreadSignalBlock&) = delete;

 private:
  sigset_t saved_;
  bool blocked_;
};
