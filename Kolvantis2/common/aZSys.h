// Process-wide pieces shared by the ZeroMQ users of the library (the sharing broker and the
// broker client stream).
#pragma once

#include <zmq.h>

#include <cstddef>
#include <optional>

#include "aThread.h"

typedef struct _zactor_t zactor_t;
typedef struct _zsock_t zsock_t;
typedef struct _zmsg_t zmsg_t;

// Starts CZMQ for the library; its every first use of CZMQ comes here. Where CZMQ installs its
// SIGINT and SIGTERM handlers (it keeps the process's handling aside), the library's own handler
// takes their place: it notes which of the two came and sets CZMQ's interrupted flag, nothing
// else. When SIGINT is ignored at the first call (a background job of a shell script inherits
// that), no handler is installed, so SIGINT and SIGTERM keep the process's handling.
void aZSys_Init();

// Run after every poll of a broker, responder or client thread: when CZMQ caught an interrupt,
// puts the process's own handling back and sends the signal that came (SIGINT or SIGTERM; SIGINT
// when CZMQ's flag was set otherwise) to the process, once per process: a handler the process
// installed runs, else the signal's default action ends the process. The library's threads take
// no signal, so it reaches a thread of the application. After that one interrupt the process's
// sharing stops (every thread's poll reports it and its loop ends).
void zSysInterruptHandler_process();

// Whether a worker's wait loop ends, asked after its wait and the interrupt hand-over: when
// CZMQ's interrupted flag is set, or when the wait failed (error: the errno it left, 0 when it
// did not fail) with anything but EINTR, such as ETERM when the context ends. A wait that a
// signal cut short while the flag is clear (any signal with a handler does that) is waited
// again.
bool aZSys_WaitEndsLoop(int error);

// Blocks the asynchronous signals on the calling thread while it lives (aThreadSignalBlock), for
// a call of the library that no signal may cut short. At its end it puts the caller's mask back
// first and then runs the interrupt hand-over, so that an interrupt that came meanwhile reaches
// the process at once, not only at the next wait of a library thread (there may be none).
class aZSysSignalBlock {
 public:
  aZSysSignalBlock();
  ~aZSysSignalBlock();
  aZSysSignalBlock(const aZSysSignalBlock&) = delete;
  aZSysSignalBlock& operator=(const aZSysSignalBlock&) = delete;

 private:
  std::optional<aThreadSignalBlock> block_;
};

// The readers one wait looks at: sockets and descriptors, each with a tag that names it to its
// user. A descriptor is waited on by its number alone: its memory is never looked at.
constexpr size_t aZSYS_MAX_READERS = 8;
constexpr int aZSYS_NO_READER = -1;  // a wait's answer when no reader has input
struct aZSysReaders {
  zmq_pollitem_t items[aZSYS_MAX_READERS];
  int tags[aZSYS_MAX_READERS];
  size_t count;
};

// Adds a reader, waited on after the ones added before it. socket: a CZMQ socket or actor, or a
// plain libzmq socket. False when the list is full or the socket is none.
bool aZSys_AddSocket(aZSysReaders* readers, void* socket, int tag);
bool aZSys_AddDescriptor(aZSysReaders* readers, int descriptor, int tag);

// One wait on the readers (ZeroMQ's poll), up to timeoutMs (-1: without end): the tag of the
// first reader in their order that has input, or aZSYS_NO_READER when none has (the time-out,
// or a failed wait). *error: the failed wait's error (EINTR for a signal, ETERM once the context
// ends), else 0.
int aZSys_Wait(aZSysReaders* readers, int timeoutMs, int* error);

// One wait of a worker's loop on its readers: waits up to timeoutMs, runs the interrupt
// hand-over and answers the tag of the reader that has input, or aZSYS_NO_READER. *end tells
// that the loop ends here (aZSys_WaitEndsLoop); no reader is answered then.
int aZSys_WorkerWait(aZSysReaders* readers, int timeoutMs, bool* end);

// One part of a message to send.
struct aZSysPart {
  const void* data;
  size_t size;
};

// The library's ZeroMQ sends and receives. A call that a signal cut short (EINTR: any signal
// with a handler can do that, even to a non-waiting call) is made again while CZMQ's
// interrupted flag is clear, so that no message, and no part of one, is lost to a signal. A
// waiting call keeps its deadline: made again, it waits only what is left of the socket's
// time-out, and fails with EAGAIN once none is left.
// socket: a CZMQ socket or actor, or a plain libzmq socket.

// Sends the parts as one message, part by part; flags: ZMQ_DONTWAIT or 0 (up to the socket's
// send time-out). Answers 0, or the error of the part that failed (EAGAIN: the peer's queue is
// full; EHOSTUNREACH on a ROUTER that must route: no such peer; EINTR once interrupted).
int aZSys_Send(void* socket, const aZSysPart* parts, size_t count, int flags);

// Receives one whole message, every part of it; flags as for aZSys_Send. Null when none came
// (EAGAIN without waiting) or the receive failed otherwise; zmq_errno() tells.
zmsg_t* aZSys_Receive(void* socket, int flags);

// --- worker actors ------------------------------------------------------------------------------
// Every background thread of the library (the broker, its sync thread, the discovery responder,
// the client stream's relay) is a CZMQ actor with the same life: it signals that it has begun,
// takes its readers, signals ready or failed, waits and dispatches until a message on its pipe
// (the stop handshake) or the shared signal rule ends the loop, and signals its end. Actors are
// made with the asynchronous signals blocked (aThreadSignalBlock), so they take none.

// What one worker adds to that skeleton. Each hook gets the state given to aZSys_RunActor;
// absent ones are null.
struct aZSysActor {
  int pollMs;  // ms of one wait; the pipe and the readers wake it at once
  // Adds the worker's readers (aZSys_AddSocket, aZSys_AddDescriptor; tags from 0) after the
  // pipe, which is waited on first. False: it cannot run.
  bool (*prepare)(aZSysReaders* readers, void* state);
  // The reader of that tag, other than the pipe, has input.
  void (*input)(int tag, void* state);
  // A message on the pipe: true when the loop goes on. Null: every message ends the loop.
  bool (*command)(zmsg_t* message, void* state);
  // After every wait that did not end the loop, input or not.
  void (*afterWait)(void* state);
  // Once the loop has ended or prepare has failed, before the last signal.
  void (*finish)(void* state);
};

// The body of a worker (call it from its actor function): the skeleton above with its hooks;
// the waits are aZSys_WorkerWait's.
void aZSys_RunActor(zsock_t* pipe, const aZSysActor* actor, void* state);

// An actor function, as CZMQ's zactor_new takes it.
typedef void(aZSysActorFn)(zsock_t* pipe, void* args);

// A new actor running task(pipe, args) that has signalled ready; null when it could not be made
// or signalled failed (it is destroyed then). It is made, and its handshake waited for, with
// the asynchronous signals blocked on the calling thread (aZSysSignalBlock). A send to its pipe
// waits at most 250 ms.
zactor_t* aZSys_StartActor(aZSysActorFn* task, void* args);

// Sends CZMQ's signal with that status to an actor, waiting at most the pipe's send time-out
// (an actor that has ended takes nothing); 0, or the error.
int aZSys_Signal(zactor_t* actor, unsigned char status);

// Stops a worker actor and clears the pointer (nothing for null): a signal on its pipe (its send
// bounded by 250 ms: an actor that ended on its own takes none), then a wait for the actor's own
// end signal, which it sends once it touches nothing of its owner any more, then CZMQ's
// destruction of the actor. Runs with the asynchronous signals blocked on the calling thread
// (aZSysSignalBlock), so that no signal cuts the wait short.
void _signalWaitDestroyActor(zactor_t** actor);

// CZMQ's beacon actor, made with the asynchronous signals blocked on the calling thread
// (aZSysSignalBlock, as is its destroy); a send to it waits at most 250 ms (an ended beacon
// takes nothing). Null when it could not be made.
zactor_t* aZSys_NewBeacon();

// True for CZMQ's signal: the message an actor's thread sends as it ends. From a beacon actor,
// which sends nothing else of the kind, it tells that the beacon has ended.
bool aZSys_IsActorSignal(zmsg_t* message);

// Destroys a beacon actor and clears the pointer (nothing for null). ended: its end signal was
// taken already (aZSys_IsActorSignal); else the destroy waits for it.
void aZSys_DestroyBeacon(zactor_t** beacon, bool ended);

// Writes a new in-process endpoint name "inproc://kv-<kind>-<n>" into out (n from a counter of
// the process, never reused); false when it does not fit.
bool aZSys_NewInprocEndpoint(const char* kind, char* out, size_t size);

// An in-process pair: binds bound to a new endpoint of the kind (its name into endpoint, size
// bytes) and connects connected to it. False when a socket is null or a step failed.
bool aZSys_MakeInprocPair(const char* kind, zsock_t* bound, zsock_t* connected, char* endpoint,
                          size_t size);
