// Sharing broker: the sync thread. It alone touches the sync channel's connected end and, of
// the device link, its queues (through the link's functions): one request at a time goes to the
// module, and the packets that answer it (_isAnswerTo) go back to the broker thread, each
// client's answers in order, none when the module stays silent for sANSWER_TIMEOUT_MS. It marks
// an address that left a request unanswered silent (aServer::silent) and clears the mark once
// one there is answered; the broker thread reads the marks and the reader thread clears them.
#include <cstring>
#include <string>
#include <vector>

#include "aDebug.h"
#include "aLink.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aUEI.h"

namespace kvserver {

namespace {

constexpr uint64_t sANSWER_TIMEOUT_MS = 2000;  // ms for each answer piece of a request
// [command][operation bits | option][index][...]
constexpr uint8_t sUEI_HEADER_SIZE = 3;
constexpr uint8_t sUEI_GET_BIT = 0x40;
constexpr uint8_t sUEI_SET_BIT = 0x80;
constexpr uint8_t sUEI_OPERATION_BITS = sUEI_GET_BIT | sUEI_SET_BIT;
constexpr uint8_t sUEI_OPTION_MASK = 0x3F;
constexpr uint8_t sUEI_INDEX_MASK = 0x1F;
constexpr uint8_t sUEI_ERROR_BIT = 0x80;  // of a reply's specifier: the reply carries an error

// Whether an answer is due: never to link control (0xAF); on the sync side not to a piece that
// more pieces follow either.
bool _isResponseRequired(const aPacket* packet, bool sync) {
  if (packet->address == aLINK_FORCEROUTE_ADDRESS) return false;
  return !(sync && _doesPacketContinue(packet));
}

// A UEI get or set: the option and entity index name what it asks for.
bool sIsUEIGetOrSet(const aPacket* packet) {
  if (!aUEI_isUEIPayload(packet) || packet->dataSize < sUEI_HEADER_SIZE) return false;
  const uint8_t operation = packet->data[1] & sUEI_OPERATION_BITS;
  return operation == sUEI_GET_BIT || operation == sUEI_SET_BIT;
}

// The operation bits of what answers a UEI get or set: none on a get's reply (the bare option),
// both on a set's acknowledgement and on its error reply.
uint8_t sAnswerOperation(const aPacket* request) {
  return (request->data[1] & sUEI_SET_BIT) != 0 ? sUEI_OPERATION_BITS : 0;
}

// An acknowledgement of a stream switch that names another key than the switch: one of the
// switch's length without the error bit carries the key, which must equal the switch's byte for
// byte (0xFF, "any", as itself). Error replies and shorter acknowledgements carry none.
bool sIsSwitchAcknowledgementOfAnotherKey(const aPacket* request, const aPacket* packet) {
  const bool isSwitch = request->dataSize == sSTREAM_SWITCH_SIZE &&
                        request->data[0] == sSTREAM_COMMAND &&
                        (request->data[1] == sSTREAM_ENABLE || request->data[1] == sSTREAM_DISABLE);
  if (!isSwitch || packet->dataSize != sSTREAM_SWITCH_SIZE) return false;
  if ((packet->data[2] & sUEI_ERROR_BIT) != 0) return false;
  return std::memcmp(packet->data + sSTREAM_KEY_AT, request->data + sSTREAM_KEY_AT,
                     sizeof(StreamKey)) != 0;
}

// Whether the packet answers the request (its last piece). Answers carry no request number, so
// this is judged on what they do carry: a zero-length request takes a zero-length packet from
// its address (the module-address query from any even, nonzero one); any other request a packet
// of its command; a stream switch not an acknowledgement of another key; a UEI get or set,
// moreover, one from its module that answers its operation (so that a get never takes a set's
// acknowledgement, nor a set a get's reply), with its option and index. Raw commands are
// answered from any address, so for them the command alone counts.
bool _isAnswerTo(const aPacket* request, const aPacket* packet) {
  if (sIsHeartbeat(packet)) return false;
  if (request->dataSize == 0) {
    if (packet->dataSize != 0) return false;
    if (request->address == aLINK_PROBE_ADDRESS)
      return packet->address != 0 && (packet->address & 1) == 0;
    return packet->address == request->address;
  }
  if (packet->dataSize == 0 || packet->data[0] != request->data[0]) return false;
  if (sIsSwitchAcknowledgementOfAnotherKey(request, packet)) return false;
  if (!sIsUEIGetOrSet(request)) return true;
  return packet->address == request->address && packet->dataSize >= sUEI_HEADER_SIZE &&
         (packet->data[1] & sUEI_OPERATION_BITS) == sAnswerOperation(request) &&
         (packet->data[1] & sUEI_OPTION_MASK) == (request->data[1] & sUEI_OPTION_MASK) &&
         (packet->data[2] & sUEI_INDEX_MASK) == (request->data[2] & sUEI_INDEX_MASK);
}

// Sync thread: one message of the three kinds to the broker thread.
void sSendToBroker(aServer* server, uint8_t kind, uint64_t number, const std::string& identity,
                   const aPacket* answer) {
  uint8_t frame[aPACKETMAXBYTES];
  Part parts[sMSG_HEADER_PARTS + 1] = {
      {&kind, 1}, {&number, sizeof number}, {identity.data(), identity.size()}, {nullptr, 0}};
  size_t count = sMSG_HEADER_PARTS;
  if (answer != nullptr) parts[count++] = {frame, _aPacket_To_zFrame(answer, frame)};
  if (sSendParts(server->syncConnected, parts, count) == 0) return;
  if (kind == sMSG_ANSWER)
    aTRACE(aDEBUG_BROKER, "Failed to SENDY-SEND!\n");
  else if (kind == sMSG_DROPPED)
    aTRACE(aDEBUG_BROKER, "Failed to SEND SERVER_CMD_DROPPED_PACKET!\n");
  else
    aTRACE(aDEBUG_BROKER, "Failed to send the end of a request\n");
}

void _sendServerCmd_DroppedPacket(aServer* server, uint64_t number, const std::string& identity) {
  aTRACE(aDEBUG_BROKER, "DROPPED PACKET!\n");
  sSendToBroker(server, sMSG_DROPPED, number, identity, nullptr);
}

// The sync thread's waits on the link end once the broker stops.
bool sStopping(const void* reference) {
  return static_cast<const aServer*>(reference)->stopping.load();
}

// The pieces of a request message; false (the request dropped) when one is no packet.
bool sTakePieces(aServer* server, zmsg_t* message, uint64_t number, const std::string& identity,
                 std::vector<aPacket>* pieces) {
  const std::vector<zframe_t*> frames = sFrames(message);
  pieces->resize(frames.size() - sMSG_HEADER_PARTS);
  for (size_t i = 0; i < pieces->size(); ++i) {
    zframe_t* frame = frames[sMSG_HEADER_PARTS + i];
    if (!_zFrame_To_aPacket(zframe_data(frame), zframe_size(frame), &(*pieces)[i])) {
      aTRACE(aDEBUG_BROKER, "bad-packet\n");
      _sendServerCmd_DroppedPacket(server, number, identity);
      return false;
    }
  }
  return true;
}

// Puts the pieces into the device link's output queue; false (the request dropped) when one
// finds no room in time or the broker stops.
bool sPutPieces(aServer* server, const std::vector<aPacket>& pieces, uint64_t number,
                const std::string& identity) {
  const uint32_t linkId = server->entry->linkId;
  // What waits now is a late answer to an earlier request or a packet nobody asked for: it
  // must not be taken for this request's answer.
  const size_t stale = aLink_DrainPackets(linkId, sSelectAll, nullptr);
  if (stale > 0) aTRACE(aDEBUG_BROKER, "dropped %zu waiting packet(s) before a request\n", stale);
  // The whole request is put within one stall bound, so that the broker thread hears of it in
  // time (sSYNC_SILENCE_MS).
  const uint64_t putDeadline = aTime_GetMonotonicMSTicks() + aLINK_OUTPUT_STALL_MS;
  for (const aPacket& piece : pieces) {
    const aErr put = aLink_PutPacketBounded(linkId, &piece, putDeadline, sStopping, server);
    if (put != aErrNone) {
      _sendServerCmd_DroppedPacket(server, number, identity);
      _printKVPacket(&piece);
      aTRACE(aDEBUG_BROKER, "Failed to PUT packet: err: %d\n", static_cast<int>(put));
      return false;
    }
  }
  return true;
}

// Collects the answer to the request's last piece back to the broker thread. Only packets that
// answer it are its answer; the others (a late answer to an earlier request, a heartbeat, a
// packet nobody asked for) are dropped and extend no wait. heardBefore: the count of packets
// from its address before the request went.
void sCollectAnswer(aServer* server, const aPacket& last, uint32_t heardBefore, uint64_t number,
                    const std::string& identity) {
  size_t collected = 0;
  bool more = true;
  uint64_t deadline = aTime_GetMonotonicMSTicks() + sANSWER_TIMEOUT_MS;
  while (more && collected < sMAX_ANSWER_PIECES) {
    aPacket* answer = aLink_AwaitPacketUntil(server->entry->linkId, deadline, sStopping, server);
    if (answer == nullptr) break;
    if (!_isAnswerTo(&last, answer)) {
      aTRACE(aDEBUG_BROKER, "packet that does not answer request %llu dropped\n",
             static_cast<unsigned long long>(number));
      _printKVPacket(answer);
      aPacket_Destroy(&answer);
      continue;
    }
    sSendToBroker(server, sMSG_ANSWER, number, identity, answer);
    ++collected;
    more = _doesPacketContinue(answer);
    aPacket_Destroy(&answer);
    deadline = aTime_GetMonotonicMSTicks() + sANSWER_TIMEOUT_MS;
  }
  void (*hook)(uint8_t) = sUnansweredTestHook.load();
  if (collected == 0 && hook != nullptr) hook(last.address);
  // An address that answered nothing holds requests there back until it is heard again. A
  // packet from it heard since the request went clears the mark here, or the reader thread
  // clears it after this store.
  server->silent[last.address].store(collected == 0);
  if (collected == 0 && server->heard[last.address].load() != heardBefore)
    server->silent[last.address].store(false);
  if (collected == 0) {
    _sendServerCmd_DroppedPacket(server, number, identity);
    _printKVPacket(&last);
    aTRACE(aDEBUG_BROKER, "Failed to AWAIT packet\n");
  } else if (more && collected == sMAX_ANSWER_PIECES) {
    aTRACE(aDEBUG_BROKER, "answer cut after %zu pieces\n", collected);
  }
}

// One request: its pieces to the module and the answers collected back to the broker thread.
void sServeRequest(aServer* server, zmsg_t* message, uint64_t number, const std::string& identity) {
  std::vector<aPacket> pieces;
  if (!sTakePieces(server, message, number, identity, &pieces)) return;
  const aPacket& last = pieces.back();
  // Before the drain and the put: any packet from the address after this counts as heard.
  const uint32_t heardBefore = server->heard[last.address].load();
  if (!sPutPieces(server, pieces, number, identity)) return;
  if (!_isResponseRequired(&last, true)) {
    aTRACE(aDEBUG_BROKER, "don't wait on this packet\n");
    return;
  }
  sCollectAnswer(server, last, heardBefore, number, identity);
}

void _serverWorker_syncCommands_syncBackend(aServer* server) {
  zmsg_t* message = aZSys_Receive(server->syncConnected, 0);
  if (message == nullptr) return;
  const std::vector<zframe_t*> frames = sFrames(message);
  uint64_t number = 0;
  std::string identity;
  if (frames.size() <= sMSG_HEADER_PARTS || zframe_size(frames[0]) != 1 ||
      zframe_data(frames[0])[0] != sMSG_REQUEST || !sReadNumber(frames[1], &number)) {
    aTRACE(aDEBUG_BROKER, "bad-packet\n");
  } else {
    identity = sFrameText(frames[2]);
    sServeRequest(server, message, number, identity);
  }
  zmsg_destroy(&message);
  // The broker thread hands over the next request only after this.
  bool (*lose)() = aServer_LoseDoneTestHook.load();
  if (lose != nullptr && lose()) return;
  sSendToBroker(server, sMSG_DONE, number, identity, nullptr);
}

// --- the actor ---------------------------------------------------------------------------------

constexpr int kBrokerReader = 0;  // the sync thread's one reader: its end of the broker's pair

bool sSyncPrepare(aZSysReaders* readers, void* reference) {
  aTRACE(aDEBUG_BROKER, "sync task start\n");
  return aZSys_AddSocket(readers, static_cast<aServer*>(reference)->syncConnected, kBrokerReader);
}

void sSyncInput(int which, void* reference) {
  aServer* server = static_cast<aServer*>(reference);
  if (which == kBrokerReader) _serverWorker_syncCommands_syncBackend(server);
}

void sSyncFinish(void*) { aTRACE(aDEBUG_BROKER, "sync task exit\n"); }

// Any message on the pipe is the stop.
constexpr aZSysActor kSyncActor = {sWORKER_POLL_MS, sSyncPrepare, sSyncInput,
                                   nullptr,         nullptr,      sSyncFinish};

}  // namespace

std::atomic<void (*)(uint8_t)> sUnansweredTestHook{nullptr};

void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
  aZSys_RunActor(pipe, &kSyncActor, args);
}

}  // namespace kvserver
