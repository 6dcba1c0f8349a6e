// Broker client stream. Three threads share the record without a lock, each with sockets of its
// own: the link's writer sends on the outgoing bound end, the relay thread moves frames between
// the broker (frontend) and the two connected ends, and the link's reader receives on the
// incoming bound end and hands the current frame out byte by byte. The creation and the delete
// run with the asynchronous signals blocked on the caller's thread (the relay, made meanwhile,
// takes none; an interrupt held back meanwhile is handed over as they end, aZSysSignalBlock);
// the delete frees the sockets only after the relay has signalled its end. The reader's wait
// looks at its wake-up descriptor by number, through ZeroMQ's poll.
#include "aClientStream.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "aDebug.h"
#include "aServer.h"
#include "aTime.h"
#include "aWakeup.h"
#include "aZSys.h"

namespace {

constexpr int kRelayPollMs = 1000;         // the relay's wait for input; its pipe wakes it at once
constexpr int kSendTries = 100;            // non-waiting sends tried on a full local pair
constexpr uint64_t kSendRetryPauseMs = 1;  // ms between those tries
constexpr int kInfiniteTimeout = -1;       // ZeroMQ's "no time-out"
constexpr size_t kEndpointSize = 64;       // bytes for an endpoint name, NUL included
constexpr size_t kPacketHeader = 2;        // address and length byte of a packetFrame
constexpr const char kRelayThreadName[] = "kv-client-relay";  // at most 15 characters

struct ZeroMQStream {
  zsock_t* frontend;           // to the broker; the relay's alone
  uint16_t outgoingPort;       // 0: the local pairs are in-process endpoints
  zsock_t* outgoingBound;      // the writer sends on it
  zsock_t* outgoingConnected;  // the relay receives on it
  uint16_t incomingPort;       // 0, as outgoingPort
  zsock_t* incomingBound;      // the reader receives on it
  zsock_t* incomingConnected;  // the relay sends on it
  zactor_t* relay;
  aZSysReaders readers;  // the reader's wait: the incoming bound end, then the wake-up
  zframe_t* current;     // frame being handed out, or null
  uint64_t readIndex;
  uint64_t frameSize;
  char outgoingEndpoint[kEndpointSize];
  char incomingEndpoint[kEndpointSize];
  int wakeup;  // among the reader's readers: a wake ends the reader's wait (aWakeup)
};

// The tags of the readers: the relay's, and the link's reader's.
enum Reader { kFrontendReader, kOutgoingReader, kIncomingReader, kWakeupReader };

bool _aVALIDStream(const ZeroMQStream* record) {
  return record != nullptr && record->frontend != nullptr;
}

// Sends the bytes as one message without waiting, retrying a full queue every millisecond (a
// signal never counts as a try). True when it was sent.
bool sSendWithRetries(zsock_t* socket, const void* bytes, size_t size, const char* failure) {
  const aZSysPart part{bytes, size};
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    const int error = aZSys_Send(socket, &part, 1, ZMQ_DONTWAIT);
    if (error == 0) return true;
    aTRACE(aDEBUG_CLIENTSTREAM, failure, error);
    aTime_MSSleep(kSendRetryPauseMs);
  }
  return false;
}

// Each frame of a message from one end as a message of its own to the other; the message is
// freed. A frame that cannot go is dropped (traced with failure).
void sRelay(zmsg_t** message, zsock_t* to, bool retry, const char* failure) {
  if (*message == nullptr) return;
  for (zframe_t* frame = zmsg_first(*message); frame != nullptr; frame = zmsg_next(*message)) {
    if (retry) {
      sSendWithRetries(to, zframe_data(frame), zframe_size(frame), failure);
      continue;
    }
    const aZSysPart part{zframe_data(frame), zframe_size(frame)};
    const int error = aZSys_Send(to, &part, 1, ZMQ_DONTWAIT);
    if (error != 0) aTRACE(aDEBUG_CLIENTSTREAM, failure, error);
  }
  zmsg_destroy(message);
}

// The relay's readers: frames from the broker go to the reader, frames from the writer go to
// the broker.
bool sRelayPrepare(aZSysReaders* readers, void* reference) {
  ZeroMQStream* record = static_cast<ZeroMQStream*>(reference);
  return aZSys_AddSocket(readers, record->frontend, kFrontendReader) &&
         aZSys_AddSocket(readers, record->outgoingConnected, kOutgoingReader);
}

void sRelayInput(int which, void* reference) {
  ZeroMQStream* record = static_cast<ZeroMQStream*>(reference);
  if (which == kFrontendReader) {
    zmsg_t* message = aZSys_Receive(record->frontend, 0);
    sRelay(&message, record->incomingConnected, true,
           "Client send error Frontend->incomming: %d\n");
  } else if (which == kOutgoingReader) {
    zmsg_t* message = aZSys_Receive(record->outgoingConnected, 0);
    sRelay(&message, record->frontend, false, "Client send error Frontend->client: %d\n");
  }
}

void sRelayFinish(void*) { aTRACE(aDEBUG_CLIENTSTREAM, "Client task exit"); }

// Any message on the pipe (the stop handshake) ends the relay; after an interrupt the process
// shares nothing more, whatever came meanwhile.
constexpr aZSysActor kRelayActor = {kRelayPollMs, sRelayPrepare, sRelayInput,
                                    nullptr,      nullptr,       sRelayFinish};

// The relay thread.
void _broker_task(zsock_t* pipe, void* argument) {
  pthread_setname_np(pthread_self(), kRelayThreadName);
  aZSys_RunActor(pipe, &kRelayActor, argument);
}

// Stops the relay and frees everything the record holds, then the record.
void sFree(ZeroMQStream* record) {
  if (record == nullptr) return;
  _signalWaitDestroyActor(&record->relay);
  zsock_destroy(&record->frontend);
  zsock_destroy(&record->incomingBound);
  zsock_destroy(&record->outgoingBound);
  zsock_destroy(&record->incomingConnected);
  zsock_destroy(&record->outgoingConnected);
  zframe_destroy(&record->current);
  aWakeup_Close(&record->wakeup);
  delete record;
}

// One local pair: a DEALER bound to a fresh in-process endpoint (named after the direction)
// and one connected to it.
aErr sMakePair(const char* direction, zsock_t** bound, zsock_t** connected, char* endpoint) {
  *bound = zsock_new(ZMQ_DEALER);
  *connected = zsock_new(ZMQ_DEALER);
  if (*bound == nullptr || *connected == nullptr) return aErrMemory;
  if (!aZSys_MakeInprocPair(direction, *bound, *connected, endpoint, kEndpointSize)) {
    aTRACE(aDEBUG_CLIENTSTREAM, "client: %s connecting fail", direction);
    return aErrConnection;
  }
  aTRACE(aDEBUG_CLIENTSTREAM, "%s connected to: %s\n", direction, endpoint);
  return aErrNone;
}

aErr sConnectFrontend(ZeroMQStream* record, uint32_t address, uint16_t port) {
  record->frontend = zsock_new(ZMQ_DEALER);
  if (record->frontend == nullptr) return aErrMemory;
  zsock_set_maxmsgsize(record->frontend, aSERVER_MAX_MESSAGE);  // a broker never sends more
  char dotted[INET_ADDRSTRLEN] = {};
  in_addr host{};
  host.s_addr = address;
  if (inet_ntop(AF_INET, &host, dotted, sizeof dotted) == nullptr) return aErrConnection;
  char endpoint[kEndpointSize];
  std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%d", dotted, static_cast<int>(port));
  aTRACE(aDEBUG_CLIENTSTREAM, "aStream_CreateClient address: %s\n", endpoint);
  // ZeroMQ connects in the background: a broker that is not there yet is no failure.
  const int rc = zsock_connect(record->frontend, "%s", endpoint);
  if (rc != 0) {
    aTRACE(aDEBUG_CLIENTSTREAM, "Error connecting to socket: %d(rc)\n", rc);
    return aErrConnection;
  }
  aTRACE(aDEBUG_CLIENTSTREAM, "Client connected to port: %d - rc: %d\n", static_cast<int>(port),
         rc);
  return aErrNone;
}

// One wait of the link's reader: the tag of the reader with input, the socket looked at before
// the wake-up, or aZSYS_NO_READER. An interrupt does not end it: the relay is what ends then.
int sReaderWait(ZeroMQStream* record, int timeoutMs) {
  int error = 0;
  const int which = aZSys_Wait(&record->readers, timeoutMs, &error);
  zSysInterruptHandler_process();
  return which;
}

// Takes the next frame from the relay as the current one. aErrNotReady when none is there
// within the wait or an empty one came (it is dropped: an empty frame carries no byte).
aErr sTakeFrame(ZeroMQStream* record, int timeoutMs) {
  const int which = sReaderWait(record, timeoutMs);
  if (which == aZSYS_NO_READER) return aErrNotReady;
  if (which == kWakeupReader) return aErrNotReady;  // the wake is left for the next wait
  if (which != kIncomingReader) return aErrUnknown;
  // The relay sends messages of one frame.
  zmsg_t* message = aZSys_Receive(record->incomingBound, ZMQ_DONTWAIT);
  if (message == nullptr) return zmq_errno() == EAGAIN ? aErrNotReady : aErrIO;
  zframe_t* frame = zmsg_pop(message);
  zmsg_destroy(&message);
  if (frame == nullptr || zframe_size(frame) == 0) {
    zframe_destroy(&frame);
    return aErrNotReady;
  }
  record->current = frame;
  record->readIndex = 0;
  record->frameSize = zframe_size(frame);
  return aErrNone;
}

// Reader: one byte. The socket is looked at only for the first byte of a frame, and without
// waiting: the link's reader waits through the stream's wait operation.
aErr _sZeroMQStreamGet(uint8_t* byte, void* reference) {
  ZeroMQStream* record = static_cast<ZeroMQStream*>(reference);
  if (!_aVALIDStream(record) || byte == nullptr) return aErrParam;
  if (record->current == nullptr) {
    const aErr taken = sTakeFrame(record, 0);
    if (taken != aErrNone) return taken;
  }
  *byte = zframe_data(record->current)[record->readIndex++];
  if (record->readIndex >= record->frameSize) {
    zframe_destroy(&record->current);
    record->readIndex = 0;
    record->frameSize = 0;
  }
  return aErrNone;
}

// Reader: waits up to timeoutMs for a frame. aErrNone when one may be there, aErrTimeout.
aErr _sZeroMQStreamWait(uint32_t timeoutMs, void* reference) {
  ZeroMQStream* record = static_cast<ZeroMQStream*>(reference);
  if (!_aVALIDStream(record)) return aErrParam;
  if (record->current != nullptr) return aErrNone;
  const int wait =
      timeoutMs == aSTREAM_WAIT_FOREVER
          ? kInfiniteTimeout
          : static_cast<int>(std::min<uint32_t>(timeoutMs, static_cast<uint32_t>(INT32_MAX)));
  const int which = sReaderWait(record, wait);
  if (which == aZSYS_NO_READER) return aErrTimeout;
  if (which == kWakeupReader) {
    aWakeup_Drain(record->wakeup);
    return aErrNone;
  }
  return which == kIncomingReader ? aErrNone : aErrUnknown;
}

// Ends a wait of the reader that runs now or comes next (a stop, a status change).
aErr _sZeroMQStreamWake(void* reference) {
  ZeroMQStream* record = static_cast<ZeroMQStream*>(reference);
  if (!_aVALIDStream(record)) return aErrParam;
  aWakeup_Signal(record->wakeup);
  return aErrNone;
}

// Single bytes are not sent: the broker takes whole packets only.
aErr _sZeroMQStreamPut(const uint8_t*, void*) { return aErrUnimplemented; }

// Bytes of the frame that starts at bytes: one packet [address][length][data] as its length
// byte gives it; what is not a whole packet goes as it is, and the broker judges it.
size_t sFrameLength(const uint8_t* bytes, size_t left) {
  if (left >= kPacketHeader && kPacketHeader + bytes[1] <= left) return kPacketHeader + bytes[1];
  return left;
}

// Writer: one frame per packet, so that a pooled write of several packets reaches the broker
// as the packets it takes. aErrIO when a frame could not be queued for the relay (it is lost).
aErr _sZeroMQStreamWrite(const uint8_t* data, size_t length, void* reference) {
  ZeroMQStream* record = static_cast<ZeroMQStream*>(reference);
  if (!_aVALIDStream(record) || (data == nullptr && length > 0)) return aErrParam;
  aErr result = aErrNone;
  size_t offset = 0;
  while (offset < length) {
    const size_t n = sFrameLength(data + offset, length - offset);
    if (!sSendWithRetries(record->outgoingBound, data + offset, n,
                          "--Client send error outgoing->frontend: %d\n")) {
      result = aErrIO;
    }
    offset += n;
  }
  return result;
}

aErr _sZeroMQStreamDelete(void* reference) {
  ZeroMQStream* record = static_cast<ZeroMQStream*>(reference);
  if (!_aVALIDStream(record)) return aErrIO;
  aTRACE(aDEBUG_CLIENTSTREAM, "Client delete: start");
  const aZSysSignalBlock quiet;
  sFree(record);
  aTRACE(aDEBUG_CLIENTSTREAM, "Client delete: end");
  return aErrNone;
}

aErr sBuild(ZeroMQStream* record, uint32_t address, uint16_t port) {
  aZSys_Init();
  aErr made = sMakePair("outgoing", &record->outgoingBound, &record->outgoingConnected,
                        record->outgoingEndpoint);
  if (made != aErrNone) return made;
  made = sMakePair("incoming", &record->incomingBound, &record->incomingConnected,
                   record->incomingEndpoint);
  if (made != aErrNone) return made;
  made = sConnectFrontend(record, address, port);
  if (made != aErrNone) return made;

  record->wakeup = aWakeup_Create();
  if (record->wakeup < 0) return aErrMemory;
  if (!aZSys_AddSocket(&record->readers, record->incomingBound, kIncomingReader) ||
      !aZSys_AddDescriptor(&record->readers, record->wakeup, kWakeupReader))
    return aErrMemory;

  record->relay = aZSys_StartActor(_broker_task, record);
  return record->relay != nullptr ? aErrNone : aErrMemory;
}

// The broker client's operations: it hands a frame out one get at a time.
const aStreamOps kClientOps = {
    _sZeroMQStreamGet,     // get
    _sZeroMQStreamPut,     // put
    _sZeroMQStreamWrite,   // write
    _sZeroMQStreamDelete,  // del
    _sZeroMQStreamWait,    // wait
    _sZeroMQStreamWake,    // wake
    nullptr,               // readSome
    nullptr,               // newConnection
};

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** out) {
  if (out == nullptr) return aErrParam;
  *out = nullptr;
  const aZSysSignalBlock quiet;
  ZeroMQStream* record = new (std::nothrow) ZeroMQStream();
  if (record == nullptr) return aErrMemory;
  record->wakeup = -1;

  const aErr built = sBuild(record, address, port);
  if (built != aErrNone) {
    sFree(record);
    return built;
  }
  aStream* stream = aStream_CreateWithOps(&kClientOps, record);
  if (stream == nullptr) {
    sFree(record);
    return aErrResource;
  }
  *out = stream;
  return aErrNone;
}
