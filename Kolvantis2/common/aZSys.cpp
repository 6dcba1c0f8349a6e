#include "aZSys.h"

#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "aDebug.h"
#include "aThread.h"

namespace {

// Serialises the hand-over among the threads that notice the same interrupt.
std::mutex _sigint_mutex;
// Set once the interrupt was sent to the process: its own handling sees one interrupt only.
bool _sigint_latch = false;
// The first SIGINT or SIGTERM the library's handler caught; 0 while none came.
std::atomic<int> sCaughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores it");

std::atomic<unsigned long long> sInprocCounter{0};

constexpr int kActorSendMs = 250;  // ms a send to an actor waits at most (an ended one takes none)
constexpr int kNoTimeout = -1;     // ZeroMQ's "no time-out"
// Status of a worker's signals on its pipe: begun, ready and ended, or failed to start.
constexpr uint8_t kActorOk = 0;
constexpr uint8_t kActorFailed = 1;
// CZMQ's signal: one 8-byte frame of this value plus the status.
constexpr int64_t kSignalBase = 0x7766554433221100LL;

// True when the process ignores SIGINT.
bool sSigintIgnored() {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// The handler in CZMQ's place: which signal came, and CZMQ's interrupted flag, nothing more.
void sInterruptHandler(int signal) {
  int none = 0;
  sCaughtSignal.compare_exchange_strong(none, signal);
  zsys_interrupted = 1;
}

// The process's current SIGINT handling.
void (*sSigintHandling())(int) {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

}  // namespace

void aZSys_Init() {
  static std::once_flag first;
  std::call_once(first, [] {
    // A signal that comes meanwhile waits until the library's handler is in place.
    const aZSysSignalBlock quiet;
    // CZMQ would put its handlers over the ignore, and one SIGINT would then stop sharing.
    if (sSigintIgnored()) zsys_handler_set(nullptr);
    const auto before = sSigintHandling();
    zsys_init();
    // CZMQ installed its handlers (it keeps the process's aside for the hand-over): the
    // library's take their place.
    if (sSigintHandling() != before) zsys_handler_set(sInterruptHandler);
  });
}

void zSysInterruptHandler_process() {
  if (!zsys_interrupted) return;
  std::lock_guard<std::mutex> hold(_sigint_mutex);
  // Puts back the handling the process had before CZMQ installed its own, so that the signal
  // sent below reaches it.
  zsys_handler_set(nullptr);
  if (!_sigint_latch) {
    _sigint_latch = true;
    const int caught = sCaughtSignal.load();
    // To the process: the library's threads block it, a thread of the application takes it.
    kill(getpid(), caught != 0 ? caught : SIGINT);
  }
  zsys_handler_reset();
}

namespace {

using Clock = std::chrono::steady_clock;

// The socket's time-out option (ZMQ_SNDTIMEO or ZMQ_RCVTIMEO) in ms; kNoTimeout when unread.
int sTimeout(void* handle, int option) {
  int timeout = kNoTimeout;
  size_t size = sizeof timeout;
  if (zmq_getsockopt(handle, option, &timeout, &size) != 0) return kNoTimeout;
  return timeout;
}

// Makes the call again while it fails with EINTR and no interrupt was caught; its result. A
// waiting call (flags without ZMQ_DONTWAIT) on a socket with a time-out (option) keeps its
// deadline: each new try waits what is left of it, and none left fails with EAGAIN. The time-out
// is put back before the return.
template <typename Call>
int sRetryInterrupted(void* handle, int option, int flags, Call call) {
  const Clock::time_point start = Clock::now();
  int timeout = 0;  // read at the first interruption of a waiting call
  int result = call();
  while (result < 0 && zmq_errno() == EINTR && !zsys_interrupted) {
    if ((flags & ZMQ_DONTWAIT) == 0 && timeout == 0) timeout = sTimeout(handle, option);
    if (timeout <= 0) {  // no wait, or none without end: the call as it was
      result = call();
      continue;
    }
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (spent >= timeout) {
      zmq_setsockopt(handle, option, &timeout, sizeof timeout);
      errno = EAGAIN;
      return -1;
    }
    const int left = static_cast<int>(timeout - spent);
    zmq_setsockopt(handle, option, &left, sizeof left);
    result = call();
    const int error = zmq_errno();
    zmq_setsockopt(handle, option, &timeout, sizeof timeout);
    errno = error;
  }
  return result;
}

}  // namespace

int aZSys_Send(void* socket, const aZSysPart* parts, size_t count, int flags) {
  void* handle = zsock_resolve(socket);
  if (handle == nullptr || (parts == nullptr && count > 0)) return EINVAL;
  for (size_t i = 0; i < count; ++i) {
    const int partFlags = flags | (i + 1 < count ? ZMQ_SNDMORE : 0);
    const int sent = sRetryInterrupted(handle, ZMQ_SNDTIMEO, partFlags, [&] {
      return zmq_send(handle, parts[i].data, parts[i].size, partFlags);
    });
    if (sent < 0) {
      const int error = zmq_errno();
      return error == 0 ? EAGAIN : error;
    }
  }
  return 0;
}

zmsg_t* aZSys_Receive(void* socket, int flags) {
  void* handle = zsock_resolve(socket);
  if (handle == nullptr) return nullptr;
  zmsg_t* message = zmsg_new();
  if (message == nullptr) return nullptr;
  bool more = true;
  while (more) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    // Later parts are there once the first one is: only the first may find none.
    const int partFlags = zmsg_size(message) == 0 ? flags : 0;
    if (sRetryInterrupted(handle, ZMQ_RCVTIMEO, partFlags,
                          [&] { return zmq_msg_recv(&part, handle, partFlags); }) < 0) {
      const int error = zmq_errno();
      zmq_msg_close(&part);
      zmsg_destroy(&message);
      errno = error;
      return nullptr;
    }
    more = zmq_msg_more(&part) != 0;
    zframe_t* frame = zframe_new(zmq_msg_data(&part), zmq_msg_size(&part));
    zmq_msg_close(&part);
    if (frame == nullptr || zmsg_append(message, &frame) != 0) {
      zframe_destroy(&frame);
      zmsg_destroy(&message);
      return nullptr;
    }
  }
  return message;
}

bool aZSys_WaitEndsLoop(int error) { return zsys_interrupted || (error != 0 && error != EINTR); }

aZSysSignalBlock::aZSysSignalBlock() { block_.emplace(); }

aZSysSignalBlock::~aZSysSignalBlock() {
  // The mask first: an interrupt held back meanwhile reaches the library's handler now.
  block_.reset();
  zSysInterruptHandler_process();
}

namespace {

bool sAddReader(aZSysReaders* readers, void* socket, int descriptor, int tag) {
  if (readers == nullptr || readers->count >= aZSYS_MAX_READERS) return false;
  zmq_pollitem_t& item = readers->items[readers->count];
  item = zmq_pollitem_t{};
  item.socket = socket;
  item.fd = descriptor;
  item.events = ZMQ_POLLIN;
  readers->tags[readers->count] = tag;
  ++readers->count;
  return true;
}

}  // namespace

bool aZSys_AddSocket(aZSysReaders* readers, void* socket, int tag) {
  // ZeroMQ's poll takes the libzmq socket itself, not CZMQ's wrapper of it.
  void* handle = socket != nullptr ? zsock_resolve(socket) : nullptr;
  return handle != nullptr && sAddReader(readers, handle, 0, tag);
}

bool aZSys_AddDescriptor(aZSysReaders* readers, int descriptor, int tag) {
  return descriptor >= 0 && sAddReader(readers, nullptr, descriptor, tag);
}

int aZSys_Wait(aZSysReaders* readers, int timeoutMs, int* error) {
  *error = 0;
  const int polled = zmq_poll(readers->items, static_cast<int>(readers->count), timeoutMs);
  if (polled < 0) {
    *error = zmq_errno();
    return aZSYS_NO_READER;
  }
  for (size_t i = 0; polled > 0 && i < readers->count; ++i) {
    if ((readers->items[i].revents & ZMQ_POLLIN) != 0) return readers->tags[i];
  }
  return aZSYS_NO_READER;
}

int aZSys_WorkerWait(aZSysReaders* readers, int timeoutMs, bool* end) {
  int error = 0;
  const int which = aZSys_Wait(readers, timeoutMs, &error);
  zSysInterruptHandler_process();
  *end = aZSys_WaitEndsLoop(error);
  return *end ? aZSYS_NO_READER : which;
}

namespace {

constexpr int kPipeTag = -2;  // the pipe's among a worker's readers; theirs start at 0

// The worker's loop: waits, hands the pipe's messages and the readers' input to its hooks.
void sActorLoop(zsock_t* pipe, aZSysReaders* readers, const aZSysActor* actor, void* state) {
  for (;;) {
    bool end = false;
    const int which = aZSys_WorkerWait(readers, actor->pollMs, &end);
    if (end) return;
    if (which == kPipeTag) {
      zmsg_t* message = aZSys_Receive(pipe, 0);
      const bool goOn =
          actor->command != nullptr && message != nullptr && actor->command(message, state);
      zmsg_destroy(&message);
      if (!goOn) return;
    } else if (which != aZSYS_NO_READER && actor->input != nullptr) {
      actor->input(which, state);
    }
    if (actor->afterWait != nullptr) actor->afterWait(state);
  }
}

}  // namespace

void aZSys_RunActor(zsock_t* pipe, const aZSysActor* actor, void* state) {
  zsock_signal(pipe, kActorOk);  // begun: zactor_new waits for it
  aZSysReaders readers{};
  const bool ready = aZSys_AddSocket(&readers, pipe, kPipeTag) &&
                     (actor->prepare == nullptr || actor->prepare(&readers, state));
  if (ready) {
    zsock_signal(pipe, kActorOk);
    sActorLoop(pipe, &readers, actor, state);
  }
  if (actor->finish != nullptr) actor->finish(state);
  zsock_signal(pipe, ready ? kActorOk : kActorFailed);
}

zactor_t* aZSys_StartActor(aZSysActorFn* task, void* args) {
  // CZMQ's pipe, the thread (which inherits the block) and both handshakes.
  const aZSysSignalBlock quiet;
  zactor_t* actor = zactor_new(task, args);
  if (actor == nullptr) return nullptr;
  if (zsock_wait(actor) != kActorOk) {
    zactor_destroy(&actor);
    return nullptr;
  }
  zsock_set_sndtimeo(actor, kActorSendMs);
  return actor;
}

int aZSys_Signal(zactor_t* actor, unsigned char status) {
  if (actor == nullptr) return EINVAL;
  const int64_t value = kSignalBase + status;
  const aZSysPart signal{&value, sizeof value};
  return aZSys_Send(actor, &signal, 1, 0);
}

void _signalWaitDestroyActor(zactor_t** actor) {
  if (actor == nullptr || *actor == nullptr) return;
  const aZSysSignalBlock quiet;
  // Any message on the pipe ends the loop; an actor that ended on its own takes none.
  const int stop = aZSys_Signal(*actor, 0);
  if (stop != 0) aTRACE(aDEBUG_BROKER, "stop of an actor not sent: %d\n", stop);
  // Its own end signal (queued already by one that ended on its own): after it the actor
  // touches nothing of its owner's.
  zsock_set_rcvtimeo(*actor, kNoTimeout);
  if (zsock_wait(*actor) < 0) aTRACE(aDEBUG_BROKER, "no end signal of an actor: %d\n", zmq_errno());
  zactor_destroy(actor);
}

zactor_t* aZSys_NewBeacon() {
  const aZSysSignalBlock quiet;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon != nullptr) zsock_set_sndtimeo(beacon, kActorSendMs);
  return beacon;
}

bool aZSys_IsActorSignal(zmsg_t* message) {
  return message != nullptr && zmsg_signal(message) >= 0;
}

void aZSys_DestroyBeacon(zactor_t** beacon, bool ended) {
  if (beacon == nullptr || *beacon == nullptr) return;
  const aZSysSignalBlock quiet;
  // CZMQ's destroy waits for the end signal: without end unless it was taken already.
  zsock_set_rcvtimeo(*beacon, ended ? 0 : kNoTimeout);
  zactor_destroy(beacon);
}

bool aZSys_NewInprocEndpoint(const char* kind, char* out, size_t size) {
  if (kind == nullptr || out == nullptr || size == 0) return false;
  const unsigned long long number = sInprocCounter.fetch_add(1);
  const int written = std::snprintf(out, size, "inproc://kv-%s-%llu", kind, number);
  if (written < 0 || static_cast<size_t>(written) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool aZSys_MakeInprocPair(const char* kind, zsock_t* bound, zsock_t* connected, char* endpoint,
                          size_t size) {
  if (bound == nullptr || connected == nullptr) return false;
  if (!aZSys_NewInprocEndpoint(kind, endpoint, size)) return false;
  return zsock_bind(bound, "%s", endpoint) == 0 && zsock_connect(connected, "%s", endpoint) == 0;
}
