// Sharing broker: the discovery responder (responder mode, when the broker is local-only or the
// host has no interface for a beacon). Its thread alone touches its two multicast sockets: it
// takes the first free slot's request port on the loopback group and answers the discovery
// magic from this host with the link's spec on the slot's answer port. It reads the record's
// model, module address and advertised address and port, nothing else.
#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>

#include <cstring>

#include "aDebug.h"
#include "aMulticast.h"
#include "aServerInternal.h"

namespace kvserver {

namespace {

constexpr int sRESPONDER_POLL_MS = 1000;  // ms of one poll of the discovery responder

bool sIsLoopback(uint32_t address) { return (ntohl(address) >> 24) == IN_LOOPBACKNET; }

void sAnswerDiscovery(aServer* server, aMulticast* receiver, aMulticast* sender) {
  uint8_t request[LINKSPEC_SIZE];
  uint32_t from = 0;
  const int got = aMulticast_ReceiveFrom(receiver, request, sizeof request, &from);
  if (got <= 0) return;
  if (!sIsLoopback(from)) {
    aTRACE(aDEBUG_BROKER, "Discovery request from outside the host ignored\n");
    return;
  }
  uint32_t value = 0;
  if (got == sizeof value) {
    std::memcpy(&value, request, sizeof value);
    value = le32toh(value);
  }
  if (got != sizeof value || value != aBROKER_DISCOVERY_MAGIC) {
    aTRACE(aDEBUG_BROKER, "We something else on multicast\n");
    return;
  }
  aTRACE(aDEBUG_BROKER, "We got the multicast magic value\n");
  const linkSpec spec = _createNetworkSpec(server);
  if (server->model.load() == 0) {
    aTRACE(aDEBUG_BROKER, "Discovery not allowed (Multicast), model not set.\n");
    return;
  }
  const int sent = aMulticast_Send(sender, &spec, sizeof spec);
  aTRACE(aDEBUG_BROKER, "Sent: %d to the reply port\n", sent);
}

// What the responder's hooks work on; its sockets are made and closed on its thread.
struct ResponderRun {
  explicit ResponderRun(aServer* owner) : server(owner) {}
  aServer* server;
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
};

// Takes the first free slot's request port; a slot whose answer port cannot be had is given up
// and the search starts over.
void sOpenSlot(ResponderRun* run) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const uint32_t group = inet_addr(aBROKER_DISCOVERY_GROUP);
  int slot = aBROKER_DISCOVERY_SLOTS - 1;
  for (int attempt = 0; attempt < aBROKER_DISCOVERY_SLOTS && run->sender == nullptr; ++attempt) {
    for (int j = 0; j < aBROKER_DISCOVERY_SLOTS && run->receiver == nullptr; ++j) {
      run->receiver = aMulticast_Create(
          loopback, group, static_cast<uint16_t>(aBROKER_REQUEST_PORT_BASE + j), false);
      if (run->receiver != nullptr) slot = j;
    }
    if (run->receiver == nullptr) break;
    run->sender = aMulticast_Create(loopback, group,
                                    static_cast<uint16_t>(aBROKER_ANSWER_PORT_BASE + slot), true);
    if (run->sender == nullptr) aMulticast_Destroy(&run->receiver);
  }
  aTRACE(aDEBUG_BROKER, "Discovery port offset: %d\n", slot);
}

// Without a slot the responder still runs, and waits for its stop alone.
constexpr int kRequestReader = 0;  // the responder's one reader: its slot's request port

bool sResponderPrepare(aZSysReaders* readers, void* reference) {
  ResponderRun* run = static_cast<ResponderRun*>(reference);
  aTRACE(aDEBUG_BROKER, "multicast task start\n");
  sOpenSlot(run);
  if (run->receiver == nullptr || run->sender == nullptr) return true;
  return aZSys_AddDescriptor(readers, aMulticast_Descriptor(run->receiver), kRequestReader);
}

void sResponderInput(int which, void* reference) {
  ResponderRun* run = static_cast<ResponderRun*>(reference);
  if (which == kRequestReader) sAnswerDiscovery(run->server, run->receiver, run->sender);
}

void sResponderFinish(void* reference) {
  ResponderRun* run = static_cast<ResponderRun*>(reference);
  if (run->receiver != nullptr) aMulticast_Destroy(&run->receiver);
  if (run->sender != nullptr) aMulticast_Destroy(&run->sender);
  aTRACE(aDEBUG_BROKER, "multicast task exit\n");
}

// Any message on the pipe is the stop.
constexpr aZSysActor kResponderActor = {
    sRESPONDER_POLL_MS, sResponderPrepare, sResponderInput, nullptr, nullptr, sResponderFinish};

}  // namespace

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
  ResponderRun run(static_cast<aServer*>(args));
  aZSys_RunActor(pipe, &kResponderActor, &run);
}

}  // namespace kvserver
