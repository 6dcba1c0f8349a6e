#include "aThread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

struct aThread {
  pthread_t thread;
};

namespace {

const long sYIELD_NS = 5 * 1000;  // 5 microseconds

// Signals that report a fault of the thread itself: never blocked.
const int sFAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

}  // namespace

aThreadSignalBlock::aThreadSignalBlock() : saved_(), blocked_(false) {
  sigset_t asynchronous;
  sigfillset(&asynchronous);
  for (const int fault : sFAULT_SIGNALS) sigdelset(&asynchronous, fault);
  blocked_ = pthread_sigmask(SIG_BLOCK, &asynchronous, &saved_) == 0;
}

aThreadSignalBlock::~aThreadSignalBlock() {
  if (blocked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

aThread* aThread_Create(aThreadRoutine routine, void* argument) {
  if (routine == nullptr) return nullptr;
  aThread* thread = new (std::nothrow) aThread;
  if (thread == nullptr) return nullptr;
  // The new thread inherits the block.
  const aThreadSignalBlock quiet;
  if (pthread_create(&thread->thread, nullptr, routine, argument) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

int aThread_Destroy(aThread** handle) {
  if (handle == nullptr || *handle == nullptr) return EINVAL;
  aThread* thread = *handle;
  const int joined = pthread_join(thread->thread, nullptr);
  // A thread that cannot be joined (it is the caller itself) releases its resources when it
  // ends instead.
  if (joined == EDEADLK) pthread_detach(thread->thread);
  delete thread;
  *handle = nullptr;
  return joined;
}

void aThread_Yield(void) {
  const struct timespec pause = {0, sYIELD_NS};
  nanosleep(&pause, nullptr);
}
