#include "aZSys.h"

#include <czmq.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

// Serialises the hand-over among the threads that notice the same interrupt.
std::mutex _sigint_mutex;
// Set once SIGINT was raised: the process's own handling sees one interrupt only.
bool _sigint_latch = false;

std::atomic<unsigned long long> sInprocCounter{0};

constexpr int kStopHandshakeMs = 250;  // ms each step of a worker's stop may take
constexpr int kNoTimeout = -1;         // ZeroMQ's "no time-out"
// Status of a worker's signals on its pipe: begun, ready and ended, or failed to start.
constexpr uint8_t kActorOk = 0;
constexpr uint8_t kActorFailed = 1;

// True when the process ignores SIGINT.
bool sSigintIgnored() {
  struct sigaction current {};
  return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

void aZSys_Init() {
  static std::once_flag first;
  std::call_once(first, [] {
    // CZMQ would put its handlers over the ignore, and one SIGINT would then stop sharing.
    if (sSigintIgnored()) zsys_handler_set(nullptr);
    zsys_init();
  });
}

void zSysInterruptHandler_process() {
  if (!zsys_interrupted) return;
  std::lock_guard<std::mutex> hold(_sigint_mutex);
  // Puts back the handling the process had before CZMQ installed its own, so that the raise
  // below reaches it.
  zsys_handler_set(nullptr);
  if (!_sigint_latch) {
    _sigint_latch = true;
    raise(SIGINT);
  }
  zsys_handler_reset();
}

namespace {

// Makes the call again while it fails with EINTR and no interrupt was caught; its result.
template <typename Call>
int sRetryInterrupted(Call call) {
  for (;;) {
    const int result = call();
    if (result >= 0 || zmq_errno() != EINTR || zsys_interrupted) return result;
  }
}

}  // namespace

int aZSys_Send(void* socket, const aZSysPart* parts, size_t count, int flags) {
  void* handle = zsock_resolve(socket);
  if (handle == nullptr || (parts == nullptr && count > 0)) return EINVAL;
  for (size_t i = 0; i < count; ++i) {
    const int partFlags = flags | (i + 1 < count ? ZMQ_SNDMORE : 0);
    const int sent = sRetryInterrupted(
        [&] { return zmq_send(handle, parts[i].data, parts[i].size, partFlags); });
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
    if (sRetryInterrupted([&] { return zmq_msg_recv(&part, handle, partFlags); }) < 0) {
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

void* aZSys_WorkerWait(zpoller_t* poller, int timeoutMs, bool* end) {
  void* which = zpoller_wait(poller, timeoutMs);
  // Any wait that ended without a socket and without its time-out failed: a signal's EINTR, or
  // a context that ended (CZMQ's poller flags the latter as terminated only on some builds).
  const int error = which == nullptr && !zpoller_expired(poller) ? zmq_errno() : 0;
  zSysInterruptHandler_process();
  *end = aZSys_WaitEndsLoop(error);
  return *end ? nullptr : which;
}

namespace {

// The worker's loop: waits, hands the pipe's messages and the readers' input to its hooks.
void sActorLoop(zsock_t* pipe, zpoller_t* poller, const aZSysActor* actor, void* state) {
  for (;;) {
    bool end = false;
    void* which = aZSys_WorkerWait(poller, actor->pollMs, &end);
    if (end) return;
    if (which == pipe) {
      zmsg_t* message = aZSys_Receive(pipe, 0);
      const bool goOn =
          actor->command != nullptr && message != nullptr && actor->command(message, state);
      zmsg_destroy(&message);
      if (!goOn) return;
    } else if (which != nullptr && actor->input != nullptr) {
      actor->input(which, state);
    }
    if (actor->afterWait != nullptr) actor->afterWait(state);
  }
}

}  // namespace

void aZSys_RunActor(zsock_t* pipe, const aZSysActor* actor, void* state) {
  zsock_signal(pipe, kActorOk);  // begun: zactor_new waits for it
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  const bool ready =
      poller != nullptr && (actor->prepare == nullptr || actor->prepare(poller, state));
  if (ready) {
    zsock_signal(pipe, kActorOk);
    sActorLoop(pipe, poller, actor, state);
  }
  zpoller_destroy(&poller);
  if (actor->finish != nullptr) actor->finish(state);
  zsock_signal(pipe, ready ? kActorOk : kActorFailed);
}

zactor_t* aZSys_StartActor(aZSysActorFn* task, void* args) {
  zactor_t* actor = zactor_new(task, args);
  if (actor == nullptr) return nullptr;
  if (zsock_wait(actor) != kActorOk) {
    zactor_destroy(&actor);
    return nullptr;
  }
  return actor;
}

void _signalWaitDestroyActor(zactor_t** actor) {
  if (actor == nullptr || *actor == nullptr) return;
  zsock_set_sndtimeo(*actor, kStopHandshakeMs);
  zsock_set_rcvtimeo(*actor, kStopHandshakeMs);
  zsock_signal(*actor, 0);
  zsock_wait(*actor);
  zsock_set_sndtimeo(*actor, kNoTimeout);
  zsock_set_rcvtimeo(*actor, kNoTimeout);
  zactor_destroy(actor);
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
