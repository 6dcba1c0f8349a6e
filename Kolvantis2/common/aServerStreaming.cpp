// Sharing broker: stream samples, from the module to the clients that switched streaming on.
//   reader thread   (the device link's) _streamingPacketFilter: takes stream packets out of the
//                   link's input into the batch (aServer::batch) and sends the batch on the
//                   stream channel's connected end at a heartbeat or once it is nearly full;
//                   clears the silence of every address it hears from.
//   broker thread   the stream clients (BrokerState::streamClients), kept from the clients'
//                   stream switches, and the fan-out of each batch from the stream channel's
//                   bound end to them.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>

#include "aDebug.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace kvserver {

namespace {

constexpr size_t sBATCH_SEND_ABOVE = 4065;  // a batch past this goes out at once

constexpr uint8_t sANY = 0xFF;  // a stream key field that means any value
// The keys kept of those a client enabled. Past the bound a switch still goes to the module and
// the client stays listed until a send to it fails: every batch goes to every stream client, so
// it loses nothing, and a flood of switches costs the broker no more for each.
constexpr size_t sMOST_STREAM_KEYS_OF_A_CLIENT = 1024;

bool sCovers(const StreamKey& disable, const StreamKey& enabled) {
  for (size_t i = 0; i < disable.size(); ++i) {
    if (disable[i] != sANY && disable[i] != enabled[i]) return false;
  }
  return true;
}

bool sHasAny(const StreamKey& key) {
  for (uint8_t field : key) {
    if (field == sANY) return true;
  }
  return false;
}

// Takes the keys that the disable covers.
void sDisableKeys(std::set<StreamKey>* keys, const StreamKey& disable) {
  if (!sHasAny(disable)) {
    keys->erase(disable);
    return;
  }
  for (auto enabled = keys->begin(); enabled != keys->end();) {
    enabled = sCovers(disable, *enabled) ? keys->erase(enabled) : std::next(enabled);
  }
}

}  // namespace

// Lists a client that switches streaming on with the key it enables; a disable takes the keys
// it covers, and the client goes once it has none left (unless it went past the bound).
void _handleStreamEnable(BrokerState* state, const std::string& identity, const aPacket* packet) {
  if (packet->dataSize != sSTREAM_SWITCH_SIZE || packet->data[0] != sSTREAM_COMMAND) return;
  StreamKey key;
  std::memcpy(key.data(), packet->data + sSTREAM_KEY_AT, key.size());
  auto& clients = state->streamClients;
  if (packet->data[1] == sSTREAM_ENABLE) {
    auto client = clients.find(identity);
    if (client == clients.end()) {
      client = clients.emplace(identity, StreamClient{}).first;
      aTRACE(aDEBUG_BROKER, "ZeroMQ - Streaming Enable - Size: %zu\n", clients.size());
      aTRACE(aDEBUG_BROKER, "Added stream entry\n");
    }
    StreamClient& entry = client->second;
    if (entry.keys.count(key) != 0) return;
    if (entry.keys.size() >= sMOST_STREAM_KEYS_OF_A_CLIENT) {
      entry.pastBound = true;
      aTRACE(aDEBUG_BROKER, "stream enable past %zu keys of a client: not kept, it stays listed\n",
             sMOST_STREAM_KEYS_OF_A_CLIENT);
      return;
    }
    entry.keys.insert(key);
    return;
  }
  if (packet->data[1] == sSTREAM_DISABLE) {
    auto client = clients.find(identity);
    if (client == clients.end()) return;
    sDisableKeys(&client->second.keys, key);
    if (client->second.keys.empty() && !client->second.pastBound) {
      clients.erase(client);
      aTRACE(aDEBUG_BROKER, "Removed stream entry\n");
    }
    return;
  }
  aTRACE(aDEBUG_BROKER, "unknown stream enable: %d\n", packet->data[1]);
}

void sForgetClient(BrokerState* state, const std::string& identity) {
  if (state->streamClients.erase(identity) == 0) return;
  aTRACE(aDEBUG_BROKER, "Removed stream entry of a client that is gone\n");
}

void _serverWorker_broker_streaming(aServer* server, BrokerState* state) {
  zmsg_t* message = aZSys_Receive(server->streamBound, 0);
  zframe_t* batch = message != nullptr ? zmsg_first(message) : nullptr;
  if (batch == nullptr) {
    aTRACE(aDEBUG_BROKER, "your content has no content!\n");
    zmsg_destroy(&message);
    return;
  }
  auto& clients = state->streamClients;
  for (auto client = clients.begin(); client != clients.end();) {
    const int error = sSendToClient(server, client->first, zframe_data(batch), zframe_size(batch));
    if (error == EHOSTUNREACH) {
      aTRACE(aDEBUG_BROKER, "stream client gone, removed\n");
      client = clients.erase(client);
      continue;
    }
    if (error != 0) aTRACE(aDEBUG_BROKER, "failed to send id\n");
    ++client;
  }
  zmsg_destroy(&message);
}

// The device link's reader thread: stream packets into the batch, the batch out at a
// heartbeat or once it is nearly full.
uint8_t _streamingPacketFilter(const aPacket* packet, void* reference) {
  aServer* server = static_cast<aServer*>(reference);
  if (server == nullptr || packet == nullptr) return 0;
  // Counted first, so that the sync thread, which stores a mark and then looks at the count,
  // sees this packet or has its mark cleared here. The mark is read before it is cleared: a
  // write for every packet would take its cache line from the broker thread, which reads the
  // marks at every hand-over.
  server->heard[packet->address].fetch_add(1);
  std::atomic<bool>& silent = server->silent[packet->address];
  if (silent.load()) silent.store(false);
  const bool stream = aUEI_isStreamPacket(packet);
  if (stream) {
    const size_t need = static_cast<size_t>(packet->dataSize) + 2;
    if (server->batchLength + need <= sBATCH_CAPACITY) {
      uint8_t* at = server->batch + server->batchLength;
      _aPacket_To_zFrame(packet, at);
      server->batchLength = static_cast<uint16_t>(server->batchLength + need);
    }
  }
  const bool heartbeat = sIsHeartbeat(packet);
  if ((heartbeat || server->batchLength > sBATCH_SEND_ABOVE) && server->batchLength > 0) {
    const Part batch[] = {{server->batch, server->batchLength}};
    if (sSendParts(server->streamConnected, batch, 1) != 0)
      aTRACE(aDEBUG_BROKER, "failed to send stream batch\n");
    server->batchLength = 0;
  }
  return stream ? 1 : 0;
}

}  // namespace kvserver
