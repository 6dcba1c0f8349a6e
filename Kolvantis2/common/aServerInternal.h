// Sharing broker, inside: the record, the limits its threads share, the sync channel and the
// packet frames. Threads and what each one alone touches:
//   broker thread   (aServerBroker.cpp, aServerStreaming.cpp) the frontend (ROUTER), the bound
//                   ends of the sync and stream channels, the beacon actor, the pools and the
//                   stream clients;
//   sync thread     (aServerSync.cpp) the sync channel's connected end and the device link's
//                   queues, through the link's functions: one request at a time goes to the
//                   module and its answers come back;
//   reader thread   (the device link's; aServerStreaming.cpp) the stream filter: the batch and
//                   the stream channel's connected end;
//   responder       (aServerResponder.cpp; responder mode) its two multicast sockets.
// Create, start and stop (aServer.cpp) run on the caller's thread, before the threads start and
// after they end. The internal channels are in-process endpoints, so nothing outside the process
// reaches them. Every one of these threads blocks the asynchronous signals (the device link's
// too). Once CZMQ has caught an interrupt every thread's loop ends at its next wake-up, after the
// hand-over of that signal to the process's own handling: the process's sharing stops for good.
#pragma once

#include <czmq.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "aBrokerDiscovery.h"
#include "aLinkTable.h"
#include "aPacket.h"
#include "aServer.h"
#include "aServerWriteNotes.h"
#include "aZSys.h"

namespace kvserver {

constexpr int sWORKER_POLL_MS = 1000;       // ms of one poll of the broker and sync threads
constexpr size_t sMAX_ANSWER_PIECES = 900;  // a longer answer would overflow a client link

// Stream batches.
constexpr size_t sBATCH_CAPACITY = 4096;

// Sync channel messages, each part a frame of its own:
//   request  [sMSG_REQUEST][number][client identity][packetFrame]...  (a pooled write: all its
//            pieces, oldest first)
//   answer   [sMSG_ANSWER][number][client identity][packetFrame]     (one per answer piece)
//   dropped  [sMSG_DROPPED][number][client identity]                 (the request got none)
//   done     [sMSG_DONE][number][client identity]                    (the next may come)
// The number is the broker thread's count of the requests it forwarded; a flush drops the
// answers of every request forwarded before it. With one request at a time the channel holds
// at most its answers (sMAX_ANSWER_PIECES) and its done, below ZeroMQ's queue bound of 1000.
constexpr uint8_t sMSG_REQUEST = 1;
constexpr uint8_t sMSG_ANSWER = 2;
constexpr uint8_t sMSG_DROPPED = 3;
constexpr uint8_t sMSG_DONE = 4;
constexpr size_t sMSG_HEADER_PARTS = 3;  // kind, number, identity

// The CZMQ signal status on the broker's pipe that asks for a flush.
constexpr uint8_t sSIGNAL_FLUSH = 5;

constexpr size_t sENDPOINT_SIZE = 64;

// One pending multi-packet UEI byte write.
struct packetPool {
  WriteKey write;  // its client, module and key
  std::vector<aPacket> packets;
  uint8_t lastSequence = 0;  // of the last piece taken (or swallowed)
  uint64_t lastPieceMs = 0;  // monotonic time of the last piece
  bool broken = false;       // out of sequence or too long: the rest is swallowed
};

// A stream switch: [5D][81|82][20][module][command][option][index]; the last four are its key.
constexpr uint8_t sSTREAM_COMMAND = 0x5D;
constexpr uint8_t sSTREAM_ENABLE = 0x81;
constexpr uint8_t sSTREAM_DISABLE = 0x82;
constexpr uint8_t sSTREAM_SWITCH_SIZE = 7;
constexpr size_t sSTREAM_KEY_AT = 3;

// A stream switch's key: [module][command][option][index].
using StreamKey = std::array<uint8_t, 4>;

// One client that switched streaming on (listed by its identity): the keys it enabled, as many
// as are kept (aServerStreaming.cpp).
struct StreamClient {
  std::set<StreamKey> keys;
  bool pastBound = false;  // it enabled more keys than are kept: its disables cannot end it
};

// A request waiting for its turn: one packet, or the pieces of a completed pooled write.
struct Request {
  std::vector<aPacket> packets;
  uint64_t arrivedMs = 0;  // monotonic
};

// One client's waiting requests, oldest first.
struct ClientQueue {
  std::string identity;
  std::deque<Request> requests;
  // Its oldest request goes to a silent address, as judged when the last turn was chosen.
  bool headToSilent = false;
  // Its oldest request went to an address that answers when a request in hand that held the
  // link for a wait ended: it is served before an aged request to a silent address may go.
  bool owedTurn = false;
};
using ClientQueues = std::list<ClientQueue>;

// What the broker thread keeps while it runs.
struct BrokerState {
  uint64_t lastNumber = 0;      // of the last request handed to the sync thread
  uint64_t flushedThrough = 0;  // answers of requests numbered up to this are dropped
  std::map<std::string, StreamClient> streamClients;  // by identity
  // Clients with waiting requests in turn order. The one served last stays listed while its
  // request is in hand; the turn goes on from the client after it (sDispatch's rule), and a
  // new client joins just before it (last in the round).
  ClientQueues clients;
  ClientQueues::iterator served;  // clients.end(): none
  bool inHand = false;            // the sync thread has request lastNumber
  uint64_t lastSyncMs = 0;        // monotonic: the hand-over or the sync thread's last message
  bool answerStuck = false;       // a piece of the request in hand did not go
  bool inHandToSilent = false;    // the request in hand went to a silent address (at hand-over)
  bool inHandUnanswered = false;  // the sync thread dropped the request in hand: no answer
  size_t waiting = 0;             // requests in all the queues
  // Monotonic ms of the last hand-over of a request to each address (0: none yet).
  std::array<uint64_t, 256> lastTurnMs{};

  BrokerState() : served(clients.end()) {}
};

}  // namespace kvserver

struct aServer {
  aLinkEntryRef entry;  // the shared device link's table entry
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  uint32_t servedType = 0;
  uint8_t localOnly = 0;
  uint32_t networkInterface = 0;
  uint64_t publishStart = 0;  // broker thread
  uint8_t publishing = 0;     // broker thread
  zactor_t* broker = nullptr;
  zactor_t* sync = nullptr;
  zactor_t* discovery = nullptr;
  uint8_t beacon = 0;
  // The beacon actor has ended (its end signal came): it is used no more. Set by the broker
  // thread, read by the stop once that thread has ended.
  std::atomic<bool> beaconEnded{false};
  uint16_t frontendPort = 0;
  zsock_t* frontend = nullptr;
  char syncEndpoint[kvserver::sENDPOINT_SIZE] = {};
  zsock_t* syncConnected = nullptr;
  zsock_t* syncBound = nullptr;
  char streamEndpoint[kvserver::sENDPOINT_SIZE] = {};
  zsock_t* streamConnected = nullptr;
  zsock_t* streamBound = nullptr;
  uint8_t batch[kvserver::sBATCH_CAPACITY] = {};
  uint16_t batchLength = 0;
  uint32_t advertisedAddress = 0;
  std::list<kvserver::packetPool> pools;  // broker thread
  // Broker thread: notes of writes not handed over whole, which swallow the rest of their write.
  kvserver::WriteNotes notes;

  // Silent addresses: those not heard yet and those whose last request got no answer within
  // the wait, until a packet from the address comes. Set for every address at the create but
  // the served module's own (aServer_SetModuleAddress clears its mark), and by the sync thread;
  // cleared by the reader thread (and the sync thread once a request there is answered); read
  // by the broker thread. Neither a reconnect nor a flush resets them.
  std::array<std::atomic<bool>, 256> silent{};
  // Packets heard from each address (reader thread; it counts before it clears the mark). The
  // sync thread compares it with the count from before a request, after it stored the mark, so
  // that a packet heard during the wait leaves no mark behind. Mark and count are stored and
  // loaded in sequentially consistent order: each side stores one, then loads the other. On
  // cache lines of their own: the reader thread writes a count for every packet, and the broker
  // thread reads the marks at every hand-over.
  alignas(64) std::array<std::atomic<uint32_t>, 256> heard{};

  std::atomic<bool> stopping{false};  // set by the destroy: waits of the sync thread end
  bool started = false;
  bool filterInstalled = false;
  bool beaconClaimed = false;
};

namespace kvserver {

// --- packets, frames and sends (aServerFrames.cpp) ---------------------------------------------

// The packet of a packetFrame; false when the bytes are none.
bool _zFrame_To_aPacket(const uint8_t* bytes, size_t size, aPacket* packet);
// Writes the packetFrame of the packet into out (aPACKETMAXBYTES bytes); its size.
size_t _aPacket_To_zFrame(const aPacket* packet, uint8_t* out);
void _printKVPacket(const aPacket* packet);
// A full-size byte-string piece with more to follow.
bool _doesPacketContinue(const aPacket* packet);
// A module's heartbeat [address][2][0][x]: never an answer.
bool sIsHeartbeat(const aPacket* packet);
// Selects every packet (a drain of all that waits).
uint8_t sSelectAll(const aPacket*, const void*);

// The frames of a message, in order.
std::vector<zframe_t*> sFrames(zmsg_t* message);
std::string sFrameText(zframe_t* frame);
bool sReadNumber(zframe_t* frame, uint64_t* number);

using Part = aZSysPart;

// Sends the parts as one message without waiting, or with mayWait up to the socket's send
// time-out: 0, or the error (EAGAIN: the peer's queue is full; EHOSTUNREACH on the frontend: no
// such client). A signal never cuts a message short.
int sSendParts(void* socket, const Part* parts, size_t count, bool mayWait = false);

// Sends [identity][bytes] to a client on the frontend; 0 or the error.
int sSendToClient(aServer* server, const std::string& identity, const void* bytes, size_t size,
                  bool mayWait = false);

// The discovery answer: the served link and where the frontend listens.
linkSpec _createNetworkSpec(aServer* server);

// --- the threads -------------------------------------------------------------------------------

void _serverWorker_broker(zsock_t* pipe, void* args);              // aServerBroker.cpp
void _serverWorker_syncCommands(zsock_t* pipe, void* args);        // aServerSync.cpp
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args);  // aServerResponder.cpp
// Test hook, null in production: called by the sync thread with the address of a request that
// got no answer, after the wait and before it marks the address silent.
extern std::atomic<void (*)(uint8_t address)> sUnansweredTestHook;

// Streaming (aServerStreaming.cpp). The device link's reader thread: the user packet filter.
uint8_t _streamingPacketFilter(const aPacket* packet, void* reference);
// Broker thread: a stream switch from a client updates the stream clients.
void _handleStreamEnable(BrokerState* state, const std::string& identity, const aPacket* packet);
// Broker thread: a client that is gone streams no more.
void sForgetClient(BrokerState* state, const std::string& identity);
// Broker thread: a batch from the stream filter goes to every stream client.
void _serverWorker_broker_streaming(aServer* server, BrokerState* state);

}  // namespace kvserver
