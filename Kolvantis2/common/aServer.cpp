// Sharing broker: create, start and stop, and the setters, on the caller's thread. A start
// makes the frontend and the two in-process channels (sync and stream), then the discovery (a
// beacon, or the responder thread), the broker thread and the sync thread, and last installs
// the stream filter on the device link; a stop undoes that in reverse once the filter is gone.
// Both run with the asynchronous signals blocked on the caller's thread, so that no signal cuts
// a step short and every thread made meanwhile takes none (an interrupt held back meanwhile is
// handed over as they end, aZSysSignalBlock); the stop frees the sockets and the
// record only after each thread has signalled its end.
// The threads and what each one touches: aServerInternal.h.
#include "aServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <new>

#include "aBeaconInterface.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aServerInternal.h"

using namespace kvserver;

namespace {

constexpr int sMAX_INTERFACES = 50;
constexpr size_t sINTERFACE_TEXT = 16;
constexpr int sBEACON_RECEIVE_MS = 100;  // receive time-out on the beacon actor
// Messages (answers, batches) ZeroMQ queues for one client; past them a send fails at once.
constexpr int sCLIENT_SEND_QUEUE = 64;
// A long answer comes faster than ZeroMQ hands back room in that queue, even to a client that
// reads: an answer piece waits up to this many ms for room, once per request.
constexpr int sANSWER_ROOM_MS = 50;

// The port of a tcp:// bind ("tcp://*:*" forms), or 0 when it failed.
uint16_t _findPortAndBindSocket(zsock_t* socket, const char* endpoint) {
  const int port = zsock_bind(socket, "%s", endpoint);
  aTRACE(aDEBUG_BROKER, "_findPortAndBindSocket: %d - %s\n", port, endpoint);
  return port > 0 ? static_cast<uint16_t>(port) : 0;
}

// Beacon mode: the beacon on the interface, which the process's other beacons must share.
bool _createBeacon(aServer* server, const char* interfaceText) {
  if (!zBeaconInterface_claim(interfaceText)) {
    aTRACE(aDEBUG_BROKER, "Beacon on %s refused: a beacon of this process lives on another one\n",
           interfaceText);
    return false;
  }
  server->beaconClaimed = true;
  if (zBeaconInterface_setAndLock(interfaceText) != 1) return false;
  aTRACE(aDEBUG_BROKER, "Setting interface for user: (s)%s - (i)%d\n", interfaceText,
         static_cast<int>(server->networkInterface));
  server->discovery = aZSys_NewBeacon();
  char* hostname = nullptr;
  if (server->discovery != nullptr) {
    zsock_send(server->discovery, "si", "CONFIGURE", aBROKER_BEACON_PORT);
    hostname = zstr_recv(server->discovery);
  }
  zBeaconInterface_unlock();
  if (server->discovery == nullptr) return false;
  aTRACE(aDEBUG_BROKER, "Beacon hostname(Server): %s - Port: %d\n", hostname ? hostname : "",
         aBROKER_BEACON_PORT);
  // _configureBeacon: only discovery beacons are delivered.
  zsock_send(server->discovery, "sb", "SUBSCRIBE", aBROKER_BEACON_TEXT, aBROKER_BEACON_TEXT_SIZE);
  zsock_set_rcvtimeo(server->discovery, sBEACON_RECEIVE_MS);
  in_addr parsed{};
  server->advertisedAddress =
      hostname != nullptr && inet_pton(AF_INET, hostname, &parsed) == 1 ? parsed.s_addr : 0;
  zstr_free(&hostname);
  server->beacon = 1;
  return true;
}

// The frontend and the ends of the two channels; the frontend's options are set before its bind.
void sMakeSockets(aServer* server) {
  server->frontend = zsock_new(ZMQ_ROUTER);
  server->syncBound = zsock_new(ZMQ_DEALER);
  server->syncConnected = zsock_new(ZMQ_DEALER);
  server->streamBound = zsock_new(ZMQ_DEALER);
  server->streamConnected = zsock_new(ZMQ_DEALER);
  if (server->frontend == nullptr) return;
  // Sends to a client that is gone or does not read fail at once instead of waiting.
  zsock_set_router_mandatory(server->frontend, 1);
  zsock_set_maxmsgsize(server->frontend, aSERVER_MAX_MESSAGE);
  // Set before the bind: a client that stops reading pins this many messages at most.
  zsock_set_sndhwm(server->frontend, sCLIENT_SEND_QUEUE);
  zsock_set_sndtimeo(server->frontend, sANSWER_ROOM_MS);
}

// _configureInterface: beacon mode on a host with interfaces unless local-only. Writes the
// address the frontend listens on into interfaceText; true for beacon mode.
bool sConfigureInterface(aServer* server, char* interfaceText, uint32_t* listenOn) {
  uint32_t interfaces[sMAX_INTERFACES];
  const int found = aDiscovery_GetIPv4Interfaces(interfaces, sMAX_INTERFACES);
  aTRACE(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", found);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const bool beaconMode = !server->localOnly && found > 0;
  if (beaconMode && (server->networkInterface == 0 || server->networkInterface == loopback))
    server->networkInterface = interfaces[0];
  *listenOn = server->localOnly ? loopback : server->networkInterface;
  aDiscovery_ConvertIPv4Interface(*listenOn, interfaceText, sINTERFACE_TEXT);
  return beaconMode;
}

// Binds the frontend on the interface and makes the two in-process channels.
bool sBindAll(aServer* server, const char* interfaceText) {
  char endpoint[sENDPOINT_SIZE];
  std::snprintf(endpoint, sizeof endpoint, "tcp://%s:*", interfaceText);
  server->frontendPort =
      server->frontend != nullptr ? _findPortAndBindSocket(server->frontend, endpoint) : 0;
  const bool streamChannel =
      aZSys_MakeInprocPair("stream", server->streamBound, server->streamConnected,
                           server->streamEndpoint, sizeof server->streamEndpoint);
  const bool syncChannel = aZSys_MakeInprocPair("sync", server->syncBound, server->syncConnected,
                                                server->syncEndpoint, sizeof server->syncEndpoint);
  aTRACE(aDEBUG_BROKER, "_initServer: server->frontendPort: %d\n", server->frontendPort);
  aTRACE(aDEBUG_BROKER, "_initServer: server->streamingPort: %s\n", server->streamEndpoint);
  aTRACE(aDEBUG_BROKER, "_initServer: server->syncPort: %s\n", server->syncEndpoint);
  return server->frontendPort != 0 && streamChannel && syncChannel;
}

aErr _initServer(aServer* server) {
  aTRACE(aDEBUG_BROKER, "_initServer:\n");
  aZSys_Init();
  sMakeSockets(server);
  char interfaceText[sINTERFACE_TEXT] = {};
  uint32_t listenOn = 0;
  const bool beaconMode = sConfigureInterface(server, interfaceText, &listenOn);
  bool ok = sBindAll(server, interfaceText);

  if (ok && beaconMode) {
    ok = _createBeacon(server, interfaceText);
  } else if (ok) {
    // Responder mode: the answers name where the frontend listens.
    server->advertisedAddress = listenOn;
    server->beacon = 0;
    server->discovery = aZSys_StartActor(_serverWorker_multicastDiscovery, server);
    ok = server->discovery != nullptr;
  }
  if (ok) server->broker = aZSys_StartActor(_serverWorker_broker, server);
  if (ok && server->broker != nullptr)
    server->sync = aZSys_StartActor(_serverWorker_syncCommands, server);
  ok = ok && server->broker != nullptr && server->sync != nullptr;

  if (ok) {
    const uint32_t linkId = server->entry->linkId;
    // Only over no filter at all: a filter someone else installed is never replaced.
    ok = aLink_SwapUserPacketFilter(linkId, nullptr, nullptr, _streamingPacketFilter, server) ==
         aErrNone;
    server->filterInstalled = ok;
    aLink_DrainPackets(linkId, sSelectAll, nullptr);
  }
  if (!ok) {
    aTRACE(aDEBUG_BROKER, "Could not find open port\n");
    return aErrResource;
  }
  return aErrNone;
}

// Removes the stream filter from the device link when it is still the broker's; once this
// returns the reader no longer runs it. A link already out of the table (its destroy) has had
// its filter removed and its reader stopped before.
void sRemoveFilter(aServer* server) {
  if (!server->filterInstalled) return;
  aLink_SwapUserPacketFilter(server->entry->linkId, _streamingPacketFilter, server, nullptr,
                             nullptr);
  server->filterInstalled = false;
}

void _deinitServer(aServer* server) {
  aTRACE(aDEBUG_BROKER, "PIPE! - Task\n");
  sRemoveFilter(server);
  server->stopping.store(true);
  _signalWaitDestroyActor(&server->sync);
  _signalWaitDestroyActor(&server->broker);
  if (server->beacon) {
    // The broker thread has ended: what it saw of the beacon is settled.
    aZSys_DestroyBeacon(&server->discovery, server->beaconEnded.load());
  } else {
    _signalWaitDestroyActor(&server->discovery);
  }
  if (server->beaconClaimed) {
    aZSys_DestroyBeacon(&server->discovery, false);  // a beacon made before its start failed
    zBeaconInterface_release();
    server->beaconClaimed = false;
  }
  zsock_destroy(&server->syncBound);
  zsock_destroy(&server->syncConnected);
  zsock_destroy(&server->streamBound);
  zsock_destroy(&server->streamConnected);
  zsock_destroy(&server->frontend);
  server->pools.clear();
  server->notes.clear();
  aTRACE(aDEBUG_BROKER, "server task exit\n");
}

}  // namespace

std::atomic<bool (*)()> aServer_LoseDoneTestHook{nullptr};

aServer* aServer_Create(uint32_t deviceLinkId, uint32_t networkInterface, bool localOnly) {
  aLinkEntryRef entry = sLookupEntryByID(deviceLinkId);
  if (!entry || !entry->link) {
    aTRACE(aDEBUG_BROKER, "Could not find device Item\n");
    return nullptr;
  }
  uint32_t served = 0;
  if (!aLink_ServedType(entry->type, &served)) {
    aTRACE(aDEBUG_BROKER, "Unhandled linkType: %d\n", static_cast<int>(entry->type));
    return nullptr;
  }
  aServer* server = new (std::nothrow) aServer();
  if (server == nullptr) return nullptr;
  // No address has been heard yet: each counts as silent until a packet from it comes.
  for (std::atomic<bool>& mark : server->silent) mark.store(true);
  server->entry = std::move(entry);
  server->servedType = served;
  server->localOnly = localOnly ? 1 : 0;
  server->networkInterface = networkInterface != 0 ? networkInterface : htonl(INADDR_LOOPBACK);
  return server;
}

aErr aServer_Start(aServer* server) {
  if (server == nullptr) return aErrParam;
  if (server->started) return aErrBusy;
  server->started = true;
  const aZSysSignalBlock quiet;
  return _initServer(server);
}

aErr aServer_Destroy(aServer** server) {
  if (server == nullptr || *server == nullptr) return aErrParam;
  const aZSysSignalBlock quiet;
  _deinitServer(*server);
  delete *server;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
  if (server == nullptr || port == nullptr) return aErrParam;
  *port = server->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* address) {
  if (server == nullptr || address == nullptr) return aErrParam;
  *address = server->localOnly ? htonl(INADDR_LOOPBACK) : server->networkInterface;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (server == nullptr) return aErrParam;
  server->moduleAddress.store(address);
  // The served module answers until a request to it goes unanswered (0: none known).
  if (address != 0) server->silent[address].store(false);
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (server == nullptr) return aErrParam;
  server->model.store(model);
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  if (server == nullptr) return aErrParam;
  aTRACE(aDEBUG_BROKER, "aServer_FlushFIFO\n");
  // Bounded: a broker thread that ended (an interrupt) takes nothing.
  const int sent = server->broker != nullptr ? aZSys_Signal(server->broker, sSIGNAL_FLUSH) : 0;
  if (sent != 0) aTRACE(aDEBUG_BROKER, "aServer_FlushFIFO: not sent to the broker: %d\n", sent);
  return aErrNone;
}
