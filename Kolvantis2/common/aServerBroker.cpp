// Sharing broker: the broker thread. It alone touches the frontend (ROUTER), the bound ends of
// the sync and stream channels, the beacon actor (beacon mode), the pools and the turns
// (BrokerState); the stream clients and the fan-out of stream batches are in aServerStreaming.cpp.
//
// Requests wait in the broker thread, in a queue per client, and go to the sync thread one at
// a time, the clients taken in turn: each client delays another client's request by one request
// of its own at most. An address is silent until a packet from it comes: from the start (but
// the served module's own) and again once it left a request unanswered. Requests there go after
// those to addresses that answer, but for one that has waited long enough, once per round: when
// the request in hand ends unanswered or went to a silent address, each client then waiting for
// an address that answers is served before such a request may go (sDispatch). So clients
// flooding silent addresses cost another client one wait at most besides the request in hand,
// and a silent address is still asked again. What waits is bounded in number per client and in
// all, and in age. Multi-packet UEI byte writes are collected per client (pools, bounded the
// same way) and handed over whole; of a write that is not (its first piece refused, its pool
// given way or ended idle) nothing reaches the module while its note lasts: the note swallows
// the rest of it, its last piece too (aServerWriteNotes.h). Once the note has ended, the rest
// is pieces of no write: middle pieces are dropped, the last goes alone, and in a write of more
// than 128 pieces a piece numbered 0 looks like a first piece and may start a write of the tail.
// When all places (or pools) are taken, one rule of fair shares decides (sFairShare): an
// arrival takes the newest of a client that holds at least two more than its own client, or
// else, when it goes to an address that answers, the newest waiting for a silent address of a
// client that holds more than its own; otherwise it is refused. So no arrival takes a place of
// a client holding as many as its own client, a client's only request to a silent address gives
// way only to one to an address that answers from a client holding none, and no crowd of
// clients at silent addresses keeps a client of the module out while the module's address
// answers.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "aDebug.h"
#include "aLink.h"
#include "aServerInternal.h"
#include "aTime.h"
#include "aUEI.h"

namespace kvserver {

namespace {

// What waits in the broker thread for its turn.
constexpr size_t sMOST_WAITING_OF_A_CLIENT = 16;  // requests of one client
constexpr size_t sMOST_WAITING = 256;             // requests of all clients
// ms a request may wait: longer than any caller of the class interface waits (4000 ms).
constexpr uint64_t sOLDEST_WAIT_MS = 5000;
// ms after which a request to a silent address goes before those to addresses that answer
// (once per round): past one answer wait, and before the age bound drops it.
constexpr uint64_t sAGED_SILENT_MS = 2500;
// ms the broker thread waits to hear from the sync thread about the request in hand before it
// counts the request as finished: a lost end message must not stop the turns for good. The
// sync thread is never silent that long while it serves (puts aLINK_OUTPUT_STALL_MS, then an
// answer piece or the end every 2000 ms).
constexpr uint64_t sSYNC_SILENCE_MS = 5000;

// Pending multi-packet byte writes.
constexpr size_t sMOST_POOLS_OF_A_CLIENT = 8;
constexpr size_t sMOST_POOLS = 64;
constexpr size_t sMAX_POOL_PIECES = 900;  // pieces of one pooled write
constexpr uint8_t sFIRST_PIECE_SIZE = aPACKETMAXDATA;
constexpr uint8_t sSEQUENCE_MASK = 0x7F;

// Beacon answers.
constexpr uint64_t sPUBLISH_MS = 2000;     // ms a beacon answer is published
constexpr int sPUBLISH_INTERVAL_MS = 100;  // ms between two beacon answers

// A force-route command from a client: never passed on.
bool _isBlacklistedPacket(const aPacket* packet) {
  if (packet->address != aLINK_FORCEROUTE_ADDRESS || packet->dataSize != 1) return false;
  aTRACE(aDEBUG_BROKER, "Blocking cmdFORCEROUTE from remote client\n");
  return true;
}

// --- beacon answers ----------------------------------------------------------------------------

// Beacon mode: a beacon heard; with the model set the answer is published for a while. The
// beacon's end signal tells that it has ended: it is used no more.
void _serverWorker_broker_beacon(aServer* server) {
  zmsg_t* message = aZSys_Receive(server->discovery, 0);
  if (message == nullptr) return;
  if (aZSys_IsActorSignal(message)) {
    aTRACE(aDEBUG_BROKER, "The beacon has ended: discovery goes unanswered\n");
    server->beaconEnded.store(true);
    server->publishing = 0;
    zmsg_destroy(&message);
    return;
  }
  if (server->model.load() == 0) {
    aTRACE(aDEBUG_BROKER, "Discovery not allowed (beacon), model not set.\n");
    zmsg_destroy(&message);
    return;
  }
  zframe_t* sender = zmsg_first(message);
  zframe_t* content = zmsg_next(message);
  const bool discovery =
      sender != nullptr && content != nullptr && zframe_size(content) >= aBROKER_BEACON_TEXT_SIZE &&
      std::memcmp(zframe_data(content), aBROKER_BEACON_TEXT, aBROKER_BEACON_TEXT_SIZE) == 0;
  if (discovery && !server->publishing) {
    const linkSpec spec = _createNetworkSpec(server);
    // The beacon's PUBLISH command: [PUBLISH][the answer][interval in ms, as decimal text].
    const std::string interval = std::to_string(sPUBLISH_INTERVAL_MS);
    const Part publish[] = {{"PUBLISH", std::strlen("PUBLISH")},
                            {&spec, sizeof spec},
                            {interval.data(), interval.size()}};
    if (sSendParts(server->discovery, publish, std::size(publish), true) != 0)
      aTRACE(aDEBUG_BROKER, "Beacon answer not published\n");
    server->publishStart = aTime_GetMonotonicMSTicks();
    server->publishing = 1;
  }
  zmsg_destroy(&message);
}

// Beacon mode: an answer published for sPUBLISH_MS stops. The send waits at most the beacon's
// send time-out (an ended beacon takes nothing).
void sSilenceBeacon(aServer* server, uint64_t now) {
  if (!server->publishing || now - server->publishStart <= sPUBLISH_MS) return;
  const Part silence[] = {{"SILENCE", std::strlen("SILENCE")}};
  if (server->beaconEnded.load() || sSendParts(server->discovery, silence, 1, true) != 0)
    aTRACE(aDEBUG_BROKER, "Beacon not silenced\n");
  server->publishing = 0;
  aTRACE(aDEBUG_BROKER, "Beacon silenced\n");
}

// --- requests and pools ------------------------------------------------------------------------

// Hands a request (one packet, or the pieces of a pooled write) to the sync thread; false when
// the send failed.
bool sForwardRequest(aServer* server, BrokerState* state, const std::string& identity,
                     const aPacket* packets, size_t count) {
  const uint8_t kind = sMSG_REQUEST;
  const uint64_t number = state->lastNumber + 1;
  std::vector<Part> parts;
  std::vector<std::array<uint8_t, aPACKETMAXBYTES>> frames(count);
  parts.reserve(sMSG_HEADER_PARTS + count);
  parts.push_back({&kind, 1});
  parts.push_back({&number, sizeof number});
  parts.push_back({identity.data(), identity.size()});
  for (size_t i = 0; i < count; ++i) {
    if (count > 1) aTRACE(aDEBUG_BROKER, "Pool Packet: %zu\n", i);
    parts.push_back({frames[i].data(), _aPacket_To_zFrame(&packets[i], frames[i].data())});
  }
  if (sSendParts(server->syncBound, parts.data(), parts.size()) != 0) {
    aTRACE(aDEBUG_BROKER,
           count > 1 ? "Failed to send setUEIBytes!\n" : "Failed to send packet out!\n");
    return false;
  }
  state->lastNumber = number;
  return true;
}

// Removes a client's queue once it is empty, unless it was served last (it marks the turn).
ClientQueues::iterator sEraseIfIdle(BrokerState* state, ClientQueues::iterator client) {
  if (!client->requests.empty() || client == state->served) return ++client;
  return state->clients.erase(client);
}

// Drops the requests that waited longer than sOLDEST_WAIT_MS: their callers have given up.
void sDropStale(BrokerState* state, uint64_t now) {
  for (auto client = state->clients.begin(); client != state->clients.end();) {
    auto& requests = client->requests;
    while (!requests.empty() && now - requests.front().arrivedMs > sOLDEST_WAIT_MS) {
      aTRACE(aDEBUG_BROKER, "request waited %llu ms, dropped\n",
             static_cast<unsigned long long>(now - requests.front().arrivedMs));
      requests.pop_front();
      --state->waiting;
    }
    client = sEraseIfIdle(state, client);
  }
}

// Whether a request (its last packet) goes to an address that answered nothing the last time.
// The module-address query and link control are never held back.
bool sToSilentAddress(const aServer* server, uint8_t address, uint8_t dataSize) {
  if (address == aLINK_FORCEROUTE_ADDRESS) return false;
  if (address == aLINK_PROBE_ADDRESS && dataSize == 0) return false;
  return server->silent[address].load();
}
bool sToSilentAddress(const aServer* server, const aPacket& last) {
  return sToSilentAddress(server, last.address, last.dataSize);
}

// --- fair shares of the places and the pools ---------------------------------------------------

// One client's holding of places (waiting requests, or pending writes) as the fair-share rule
// sees it. The ranks break ties: larger is later (later in turn, or newer).
struct Holding {
  size_t held = 0;
  size_t heldForSilent = 0;  // of them, those waiting for a silent address
  size_t rank = 0;           // of its newest place
  size_t silentRank = 0;     // of its newest place waiting for a silent address
};

enum class GivesWay { kNone, kNewest, kNewestForSilent };
struct FairShare {
  size_t holder = 0;  // index into the holdings
  GivesWay gives = GivesWay::kNone;
};

// All places are taken and a request of a client holding arrivingHolds arrives. (a) A client
// holding at least two more gives way its newest (of several, the one holding the most, then the
// latest), so that equal holdings never push each other out. Else (b), when the arrival goes to
// an address that answers, a client holding more than the arriving one (one more suffices) gives
// way its newest place waiting for a silent address: of such clients the one holding the most of
// those, then the latest. So a place is never taken from a client holding as many as the
// arriving one, and a client's only request to a silent address gives way only to an arrival
// to an address that answers from a client holding none. Else (c) none does: the arrival is
// refused.
FairShare sFairShare(const std::vector<Holding>& holdings, size_t arrivingHolds,
                     bool arrivingToSilent) {
  FairShare choice;
  for (size_t i = 0; i < holdings.size(); ++i) {
    const Holding& h = holdings[i];
    if (h.held < arrivingHolds + 2) continue;
    const Holding* best = choice.gives == GivesWay::kNone ? nullptr : &holdings[choice.holder];
    if (best == nullptr || h.held > best->held || (h.held == best->held && h.rank > best->rank))
      choice = {i, GivesWay::kNewest};
  }
  if (choice.gives != GivesWay::kNone || arrivingToSilent) return choice;
  for (size_t i = 0; i < holdings.size(); ++i) {
    const Holding& h = holdings[i];
    if (h.held <= arrivingHolds || h.heldForSilent == 0) continue;
    const Holding* best = choice.gives == GivesWay::kNone ? nullptr : &holdings[choice.holder];
    if (best == nullptr || h.heldForSilent > best->heldForSilent ||
        (h.heldForSilent == best->heldForSilent && h.silentRank > best->silentRank))
      choice = {i, GivesWay::kNewestForSilent};
  }
  return choice;
}

uint8_t sAddressOf(const Request& request) { return request.packets.back().address; }

// The client after this one in turn (after the last, or after none, the first).
ClientQueues::iterator sAfter(BrokerState* state, ClientQueues::iterator client) {
  const auto end = state->clients.end();
  return client == end || std::next(client) == end ? state->clients.begin() : std::next(client);
}

// The client whose oldest request goes next (sDispatch's rule), clients.end() when none waits.
// Each head is judged once: the marks change while the broker thread looks.
ClientQueues::iterator sNextInTurn(const aServer* server, BrokerState* state, uint64_t now) {
  const auto end = state->clients.end();
  auto answering = end;  // first in turn with a head to an address that answers
  auto silent = end;     // first in turn with a head to a silent address
  auto aged = end;       // of the aged heads to silent addresses, the one to go first
  bool owedWaits = false;
  auto next = state->served;
  for (size_t i = 0; i < state->clients.size(); ++i) {
    next = sAfter(state, next);
    if (next->requests.empty()) continue;
    const Request& head = next->requests.front();
    next->headToSilent = sToSilentAddress(server, head.packets.back());
    if (!next->headToSilent) {
      if (answering == end) answering = next;
      owedWaits = owedWaits || next->owedTurn;
      continue;
    }
    if (silent == end) silent = next;
    if (now - head.arrivedMs < sAGED_SILENT_MS) continue;
    if (aged == end ||
        state->lastTurnMs[sAddressOf(head)] < state->lastTurnMs[sAddressOf(aged->requests.front())])
      aged = next;
  }
  // Clients owed a turn are served before an aged request may go.
  if (aged == end || owedWaits) return answering != end ? answering : silent;
  return aged;
}

// When the sync thread is free, the next request goes. The rule of turns: the clients are taken
// in turn, and requests to addresses that answer go first, since one to a silent address holds
// the link for a whole wait. But a request to a silent address that has waited sAGED_SILENT_MS
// goes before them, at most once per round: when the request in hand ends unanswered or went to
// a silent address, every client then waiting for an address that answers is owed a turn
// (sEndInHand), and the owed are served once each before an aged request may go; of several
// aged, the one to the address whose last turn is oldest goes first, then the turn order.
void sDispatch(aServer* server, BrokerState* state) {
  sDropStale(state, aTime_GetMonotonicMSTicks());
  while (!state->inHand && state->waiting > 0) {
    const uint64_t now = aTime_GetMonotonicMSTicks();
    const auto next = sNextInTurn(server, state, now);
    if (next == state->clients.end()) break;  // a miscount must never read past the list
    Request request = std::move(next->requests.front());
    next->requests.pop_front();
    next->owedTurn = false;
    --state->waiting;
    state->lastTurnMs[sAddressOf(request)] = now;
    state->inHandToSilent = next->headToSilent;  // judged by sNextInTurn just now
    state->inHandUnanswered = false;
    const auto previous = state->served;
    state->served = next;
    state->answerStuck = false;
    if (previous != state->clients.end()) sEraseIfIdle(state, previous);
    state->inHand = sForwardRequest(server, state, next->identity, request.packets.data(),
                                    request.packets.size());
    state->lastSyncMs = aTime_GetMonotonicMSTicks();
  }
  // Nothing in hand and nothing waiting: no turn to keep.
  if (!state->inHand && state->served != state->clients.end()) {
    state->clients.erase(state->served);
    state->served = state->clients.end();
  }
}

// The request in hand is over. When it ended unanswered or went to a silent address (it may
// have held the link for a whole wait), every client now waiting for an address that answers
// is owed a turn; then the next request goes.
void sEndInHand(aServer* server, BrokerState* state) {
  state->inHand = false;
  if (state->inHandToSilent || state->inHandUnanswered) {
    for (ClientQueue& client : state->clients) {
      client.owedTurn = !client.requests.empty() &&
                        !sToSilentAddress(server, client.requests.front().packets.back());
    }
  }
  sDispatch(server, state);
}

// All places taken: the fair-share rule picks the request that gives way to one of a client
// holding ofClient, to go as the age bound would drop it. The clients rank in turn order, so of
// equals the one last in turn gives way and the request about to go is never the one dropped.
// False when none gives way.
bool sPlaceByFairShare(const aServer* server, BrokerState* state, size_t ofClient, bool toSilent,
                       uint64_t now) {
  std::vector<Holding> holdings;
  std::vector<ClientQueues::iterator> holders;
  std::vector<size_t> newestForSilent;  // each holder's, by its place in the queue
  auto client = state->served;
  for (size_t i = 0; i < state->clients.size(); ++i) {
    client = sAfter(state, client);
    Holding holding{client->requests.size(), 0, i, i};
    size_t newest = 0;
    for (size_t k = 0; k < client->requests.size(); ++k) {
      if (!sToSilentAddress(server, client->requests[k].packets.back())) continue;
      ++holding.heldForSilent;
      newest = k;
    }
    holdings.push_back(holding);
    holders.push_back(client);
    newestForSilent.push_back(newest);
  }
  const FairShare choice = sFairShare(holdings, ofClient, toSilent);
  if (choice.gives == GivesWay::kNone) return false;
  const auto victim = holders[choice.holder];
  const auto gone =
      choice.gives == GivesWay::kNewest
          ? std::prev(victim->requests.end())
          : victim->requests.begin() + static_cast<std::ptrdiff_t>(newestForSilent[choice.holder]);
  aTRACE(aDEBUG_BROKER, "request waited %llu ms, dropped: all places taken, its client holds %zu\n",
         static_cast<unsigned long long>(now - gone->arrivedMs), victim->requests.size());
  victim->requests.erase(gone);
  --state->waiting;
  if (victim->requests.empty()) {
    victim->owedTurn = false;
    victim->headToSilent = false;
  }
  sEraseIfIdle(state, victim);
  return true;
}

ClientQueues::iterator sFindClient(BrokerState* state, const std::string& identity) {
  auto client = state->clients.begin();
  while (client != state->clients.end() && client->identity != identity) ++client;
  return client;
}

// A request from a client (a packet, or a completed pooled write) waits for its turn.
void sEnqueue(aServer* server, BrokerState* state, const std::string& identity,
              std::vector<aPacket> packets) {
  const uint64_t now = aTime_GetMonotonicMSTicks();
  auto client = sFindClient(state, identity);
  const size_t ofClient = client != state->clients.end() ? client->requests.size() : 0;
  // Within its own bound, a client may take a place by the fair-share rule (which never takes
  // one of this client's, so its queue stays).
  const bool placed = ofClient < sMOST_WAITING_OF_A_CLIENT &&
                      (state->waiting < sMOST_WAITING ||
                       sPlaceByFairShare(server, state, ofClient,
                                         sToSilentAddress(server, packets.back()), now));
  if (!placed) {
    aTRACE(aDEBUG_BROKER, "request dropped: %zu of the client and %zu in all wait\n", ofClient,
           state->waiting);
    return;
  }
  if (client == state->clients.end())
    client = state->clients.insert(state->served, ClientQueue{identity, {}});
  client->requests.push_back({std::move(packets), now});
  ++state->waiting;
  sDispatch(server, state);
}

// A flush: the requests waiting are dropped (the one in hand loses its answers).
void sDropWaiting(BrokerState* state) {
  for (ClientQueue& client : state->clients) client.requests.clear();
  state->waiting = 0;
  for (auto client = state->clients.begin(); client != state->clients.end();)
    client = sEraseIfIdle(state, client);
}

// Pools end after sPOOL_IDLE_MS without a piece, and the notes that then swallow the rest of
// their writes a further sPOOL_IDLE_MS after that; notes end after sPOOL_IDLE_MS without a piece.
void sExpirePools(aServer* server, uint64_t now) {
  for (auto pool = server->pools.begin(); pool != server->pools.end();) {
    if (now - pool->lastPieceMs > sPOOL_IDLE_MS) {
      aTRACE(aDEBUG_BROKER, "setUEIBytes is stale, destroying\n");
      server->notes.add(pool->write, pool->lastSequence, pool->lastPieceMs + sPOOL_IDLE_MS);
      pool = server->pools.erase(pool);
    } else {
      ++pool;
    }
  }
  server->notes.expire(now);
}

// The client's write that the packet belongs to: its module and key.
WriteKey sWriteOf(const std::string& identity, const aPacket* packet) {
  WriteKey write;
  write.identity = identity;
  write.address = packet->address;
  std::memcpy(write.key.data(), packet->data, sPOOL_KEY_BYTES);
  return write;
}

// The pool of this write (end() when none).
std::list<packetPool>::iterator sFindPool(std::list<packetPool>* pools, const WriteKey& write) {
  auto pool = pools->begin();
  while (pool != pools->end() && !(pool->write == write)) ++pool;
  return pool;
}

void sStartPool(packetPool* pool, const aPacket* piece, uint64_t now) {
  pool->packets.assign(1, *piece);
  pool->lastSequence = aUEI_getBytesSequence(piece);
  pool->lastPieceMs = now;
  pool->broken = false;
}

// A piece that breaks the write: the pool keeps only the sequence, to swallow the rest.
void sBreakPool(packetPool* pool, const aPacket* piece) {
  pool->broken = true;
  pool->packets.clear();
  pool->packets.shrink_to_fit();
  pool->lastSequence = aUEI_getBytesSequence(piece);
}

// All pools taken: the fair-share rule picks the pool that gives way to a write of a client
// holding ofClient. The pools rank by the order they were opened in (a write started again in
// its pool keeps the pool's rank), so of equals the one whose newest pool was opened last gives
// way. That pool leaves the pools at once; a note of it swallows the rest of its write, its
// last piece too. False when none gives way.
bool sPoolByFairShare(aServer* server, const std::string& identity, size_t ofClient,
                      bool toSilent, uint64_t now) {
  using Pool = std::list<packetPool>::iterator;
  std::vector<Holding> holdings;
  std::vector<std::string> holders;
  std::vector<Pool> newest;
  std::vector<Pool> newestForSilent;
  size_t rank = 0;
  for (auto pool = server->pools.begin(); pool != server->pools.end(); ++pool, ++rank) {
    const std::string& holder = pool->write.identity;
    if (holder == identity) continue;  // holds ofClient, never more than itself
    size_t i = 0;
    while (i < holders.size() && holders[i] != holder) ++i;
    if (i == holders.size()) {
      holders.push_back(holder);
      holdings.push_back({});
      newest.push_back(pool);
      newestForSilent.push_back(pool);
    }
    Holding& holding = holdings[i];
    ++holding.held;
    holding.rank = rank;
    newest[i] = pool;
    if (!sToSilentAddress(server, pool->write.address, sFIRST_PIECE_SIZE)) continue;
    ++holding.heldForSilent;
    holding.silentRank = rank;
    newestForSilent[i] = pool;
  }
  const FairShare choice = sFairShare(holdings, ofClient, toSilent);
  if (choice.gives == GivesWay::kNone) return false;
  const Pool gone =
      choice.gives == GivesWay::kNewest ? newest[choice.holder] : newestForSilent[choice.holder];
  aTRACE(aDEBUG_BROKER,
         "setUEIBytes: all pending writes taken, one of a client with %zu gave way\n",
         holdings[choice.holder].held);
  server->notes.add(gone->write, gone->lastSequence, now);
  server->pools.erase(gone);
  return true;
}

// True when the pool logic took the packet (pooled, queued with its completed pool, or
// swallowed: a piece of a broken write or of a write with a note, a continuing piece of no
// pending write, or a first piece over the bounds of pending writes); false for an ordinary
// request.
bool _handleSetUEIBytes(aServer* server, BrokerState* state, const std::string& identity,
                        const aPacket* packet) {
  if (!aUEI_isUEIPayload(packet) || packet->dataSize < sPOOL_KEY_BYTES) return false;
  const uint64_t now = aTime_GetMonotonicMSTicks();
  sExpirePools(server, now);
  const bool full = aUEI_getBytesFullPacket(packet);
  const bool more = full && aUEI_getBytesContinue(packet);
  const uint8_t sequence = aUEI_getBytesSequence(packet);
  const bool first = packet->dataSize == sFIRST_PIECE_SIZE && more && sequence == 0;
  const WriteKey write = sWriteOf(identity, packet);

  auto pool = sFindPool(&server->pools, write);
  if (pool == server->pools.end()) {
    const auto note = server->notes.find(write);
    if (note != server->notes.end()) {
      // After sequence number 127 a first-looking piece is the next piece of a long write.
      if (!first || note->second.lastSequence == sSEQUENCE_MASK) {
        aTRACE(aDEBUG_BROKER, "setUEIBytes: piece %d of a write not handed over swallowed\n",
               sequence);
        if (more)
          server->notes.took(note, sequence, now);
        else
          server->notes.remove(note);
        return true;
      }
      server->notes.remove(note);  // its first piece again: a new write
    }
    // Sent on, a continuing piece's answer would be taken for the next request's; the write's
    // last piece still goes on, and its answer to its sender.
    if (more && !first) {
      aTRACE(aDEBUG_BROKER, "setUEIBytes: piece %d of no pending write swallowed\n", sequence);
      return true;
    }
    if (!first) return false;
    size_t ofClient = 0;
    for (const packetPool& other : server->pools)
      ofClient += other.write.identity == identity ? 1 : 0;
    if (ofClient >= sMOST_POOLS_OF_A_CLIENT ||
        (server->pools.size() >= sMOST_POOLS &&
         !sPoolByFairShare(server, identity, ofClient, sToSilentAddress(server, *packet), now))) {
      // Nothing of it may reach the module: a note swallows the rest, its last piece too.
      aTRACE(aDEBUG_BROKER, "setUEIBytes: %zu pending of the client, %zu in all: swallowed\n",
             ofClient, server->pools.size());
      server->notes.add(write, sequence, now);
      return true;
    }
    packetPool created;
    created.write = write;
    sStartPool(&created, packet, now);
    server->pools.push_back(std::move(created));
    return true;
  }

  pool->lastPieceMs = now;
  if (first && pool->lastSequence != sSEQUENCE_MASK) {
    aTRACE(aDEBUG_BROKER, "setUEIBytes: a new write replaces the pending one\n");
    sStartPool(&*pool, packet, now);
    return true;
  }
  const uint8_t expected = static_cast<uint8_t>((pool->lastSequence + 1) & sSEQUENCE_MASK);
  if (!pool->broken && sequence != expected) {
    aTRACE(aDEBUG_BROKER, "BOOM: Sequence mix up. The rest of the write is dropped.\n");
    sBreakPool(&*pool, packet);
  } else if (!pool->broken && pool->packets.size() >= sMAX_POOL_PIECES) {
    aTRACE(aDEBUG_BROKER, "setUEIBytes: more than %zu pieces, the write is dropped\n",
           sMAX_POOL_PIECES);
    sBreakPool(&*pool, packet);
  } else if (pool->broken) {
    pool->lastSequence = sequence;
  } else {
    pool->packets.push_back(*packet);
    pool->lastSequence = sequence;
    if (!more) sEnqueue(server, state, identity, std::move(pool->packets));
  }
  if (!more) server->pools.erase(pool);
  return true;
}

// One message from a client.
void _serverWorker_broker_frontend(aServer* server, BrokerState* state) {
  zmsg_t* message = aZSys_Receive(server->frontend, 0);
  if (message == nullptr) return;
  zframe_t* identityFrame = zmsg_first(message);
  zframe_t* content = identityFrame != nullptr ? zmsg_next(message) : nullptr;
  aPacket packet;
  if (content == nullptr ||
      !_zFrame_To_aPacket(zframe_data(content), zframe_size(content), &packet)) {
    aTRACE(aDEBUG_BROKER, "Bad content packet: dSize: %d\n",
           content != nullptr ? static_cast<int>(zframe_size(content)) : -1);
    zmsg_destroy(&message);
    return;
  }
  const std::string identity = sFrameText(identityFrame);
  zmsg_destroy(&message);

  _handleStreamEnable(state, identity, &packet);
  if (_isBlacklistedPacket(&packet)) return;
  if (_handleSetUEIBytes(server, state, identity, &packet)) {
    aTRACE(aDEBUG_BROKER, "UEIBytes\n");
    return;
  }
  sEnqueue(server, state, identity, {packet});
}

// Answers, drop notices and the end of each request from the sync thread.
void _serverWorker_broker_sync(aServer* server, BrokerState* state) {
  zmsg_t* message = aZSys_Receive(server->syncBound, 0);
  if (message == nullptr) return;
  const std::vector<zframe_t*> frames = sFrames(message);
  uint64_t number = 0;
  if (frames.size() < sMSG_HEADER_PARTS || zframe_size(frames[0]) != 1 ||
      !sReadNumber(frames[1], &number)) {
    aTRACE(aDEBUG_BROKER, "Unknown Server cmd\n");
    zmsg_destroy(&message);
    return;
  }
  const uint8_t kind = zframe_data(frames[0])[0];
  const std::string identity = sFrameText(frames[2]);
  // Only what is about the request in hand counts: one given up on (sSYNC_SILENCE_MS) is over.
  const bool ofInHand = state->inHand && number == state->lastNumber;
  if (ofInHand) state->lastSyncMs = aTime_GetMonotonicMSTicks();
  if (kind == sMSG_DROPPED) {
    aTRACE(aDEBUG_BROKER, "dropping id: request %llu\n", static_cast<unsigned long long>(number));
    if (ofInHand) state->inHandUnanswered = true;
  } else if (kind == sMSG_DONE && !ofInHand) {
    aTRACE(aDEBUG_BROKER, "end of request %llu ignored: it is not in hand\n",
           static_cast<unsigned long long>(number));
  } else if (kind == sMSG_DONE) {
    sEndInHand(server, state);
  } else if (kind == sMSG_ANSWER && frames.size() == sMSG_HEADER_PARTS + 1) {
    if (!ofInHand) {
      aTRACE(aDEBUG_BROKER, "answer of request %llu dropped: it is not in hand\n",
             static_cast<unsigned long long>(number));
    } else if (number <= state->flushedThrough) {
      aTRACE(aDEBUG_BROKER, "no id to pop: answer of flushed request %llu dropped\n",
             static_cast<unsigned long long>(number));
    } else if (state->answerStuck) {
      // An earlier piece found no room: the rest of the answer goes too, so that the client
      // never gets an answer with holes in it.
      aTRACE(aDEBUG_BROKER, "answer piece of request %llu dropped: the client does not read\n",
             static_cast<unsigned long long>(number));
    } else {
      const int error =
          sSendToClient(server, identity, zframe_data(frames[3]), zframe_size(frames[3]), true);
      if (error == EHOSTUNREACH) sForgetClient(state, identity);
      // A piece that did not go (the client does not read, or is gone): no later piece of the
      // answer may go either, or the client would get the answer with a hole in it.
      if (error != 0) state->answerStuck = true;
      if (error != 0) aTRACE(aDEBUG_BROKER, "failed to send sync message: %d\n", error);
    }
  } else {
    aTRACE(aDEBUG_BROKER, "Unknown Server cmd: %d\n", kind);
  }
  zmsg_destroy(&message);
}

// --- the actor ---------------------------------------------------------------------------------

// What the broker thread's hooks work on.
struct BrokerRun {
  explicit BrokerRun(aServer* owner) : server(owner) {}
  aServer* server;
  BrokerState state;
};

// The broker thread's readers, in the order its wait looks at them.
enum BrokerReader { kSyncReader, kFrontendReader, kStreamReader, kBeaconReader };

bool sBrokerPrepare(aZSysReaders* readers, void* reference) {
  aServer* server = static_cast<BrokerRun*>(reference)->server;
  aTRACE(aDEBUG_BROKER, "broker create\n");
  if (!aZSys_AddSocket(readers, server->syncBound, kSyncReader) ||
      !aZSys_AddSocket(readers, server->frontend, kFrontendReader) ||
      !aZSys_AddSocket(readers, server->streamBound, kStreamReader))
    return false;
  if (server->beacon && !aZSys_AddSocket(readers, server->discovery, kBeaconReader)) return false;
  server->publishStart = 0;
  server->publishing = 0;
  return true;
}

void sBrokerInput(int which, void* reference) {
  BrokerRun* run = static_cast<BrokerRun*>(reference);
  aServer* server = run->server;
  if (which == kStreamReader) {
    _serverWorker_broker_streaming(server, &run->state);
  } else if (which == kSyncReader) {
    _serverWorker_broker_sync(server, &run->state);
  } else if (which == kFrontendReader) {
    _serverWorker_broker_frontend(server, &run->state);
  } else if (which == kBeaconReader) {
    _serverWorker_broker_beacon(server);
  }
}

// A flush goes on; any other message on the pipe is the stop.
bool sBrokerCommand(zmsg_t* message, void* reference) {
  BrokerRun* run = static_cast<BrokerRun*>(reference);
  if (zmsg_signal(message) != sSIGNAL_FLUSH) {
    aTRACE(aDEBUG_BROKER, "pre exit 1\n");
    return false;
  }
  aTRACE(aDEBUG_BROKER, "Flushing FIFO\n");
  run->state.flushedThrough = run->state.lastNumber;
  sDropWaiting(&run->state);
  return true;
}

// After every wake-up: stale pools and requests go, a request the sync thread stays silent
// about counts as finished, and a beacon answer published long enough stops.
void sBrokerAfterWait(void* reference) {
  BrokerRun* run = static_cast<BrokerRun*>(reference);
  aServer* server = run->server;
  BrokerState* state = &run->state;
  const uint64_t now = aTime_GetMonotonicMSTicks();
  sExpirePools(server, now);
  if (state->inHand && now - state->lastSyncMs > sSYNC_SILENCE_MS) {
    aTRACE(aDEBUG_BROKER, "nothing heard of request %llu for %llu ms: counted as finished\n",
           static_cast<unsigned long long>(state->lastNumber),
           static_cast<unsigned long long>(now - state->lastSyncMs));
    sEndInHand(server, state);
  }
  sDropStale(state, now);
  sSilenceBeacon(server, now);
}

void sBrokerFinish(void*) { aTRACE(aDEBUG_BROKER, "broker task exit\n"); }

constexpr aZSysActor kBrokerActor = {sWORKER_POLL_MS, sBrokerPrepare,   sBrokerInput,
                                     sBrokerCommand,  sBrokerAfterWait, sBrokerFinish};

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
  BrokerRun run(static_cast<aServer*>(args));
  aZSys_RunActor(pipe, &kBrokerActor, &run);
}

}  // namespace kvserver
