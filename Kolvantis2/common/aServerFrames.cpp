// Sharing broker: what its threads share and keep no state of their own in. Packets to and from
// packetFrames [address][length][data], the frames of a message, the sends (every one through
// aZSys_Send, so that a signal never cuts a message short) and the discovery answer. Called by
// the broker, sync and reader threads and the responder alike.
#include <endian.h>

#include <cstring>

#include "aDebug.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace kvserver {

// Parses a frame laid out as [address][length][data] into a zeroed packet; it fails on null, on
// under 2 bytes, on more than aPACKETMAXBYTES, or when the length is over aPACKETMAXDATA or the
// bytes present. Bytes past the length are ignored: {5,3,a,b,c,d} gives dataSize 3 and byteCount
// 5.
bool _zFrame_To_aPacket(const uint8_t* bytes, size_t size, aPacket* packet) {
  if (bytes == nullptr || size < 2 || size > aPACKETMAXBYTES) return false;
  const uint8_t length = bytes[1];
  // The subtraction cannot wrap, because size is already known to be at least 2.
  if (length > aPACKETMAXDATA || length > size - 2) return false;
  std::memset(packet, 0, sizeof *packet);
  packet->check = aPACKETCHECK;
  packet->address = bytes[0];
  packet->dataSize = length;
  packet->byteCount = static_cast<uint8_t>(length + 2);
  std::memcpy(packet->data, bytes + 2, length);
  return true;
}

size_t _aPacket_To_zFrame(const aPacket* packet, uint8_t* out) {
  // Oversized dataSize is clamped, so out must hold aPACKETMAXDATA + 2 bytes; dataSize 3 writes 5
  // bytes and returns 5.
  const uint8_t length = packet->dataSize > aPACKETMAXDATA ? aPACKETMAXDATA : packet->dataSize;
  out[0] = packet->address;
  out[1] = length;
  std::memcpy(out + 2, packet->data, length);
  return static_cast<size_t>(length) + 2;
}

void _printKVPacket(const aPacket* packet) {
  if (!aDebug_IsOn(aDEBUG_BROKER)) return;
  // Packets with fewer than two data bytes are logged as weird, without their data.
  if (packet->dataSize < 2) {
    aDebug_Trace(aDEBUG_BROKER, "Weird Packet: Address: %d, Size: %d\n", packet->address,
                 packet->dataSize);
    return;
  }
  aDebug_Trace(aDEBUG_BROKER, "Address: %d, Size: %d Data: ", packet->address, packet->dataSize);
  for (uint8_t i = 0; i < packet->dataSize && i < aPACKETMAXDATA; ++i)
    aDebug_Trace(aDEBUG_BROKER, "0x%X ", packet->data[i]);
  aDebug_Trace(aDEBUG_BROKER, "\n");
}

// Short-circuits, so the byte checks run only on UEI payloads, and all three must hold.
bool _doesPacketContinue(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
         aUEI_getBytesContinue(packet);
}

namespace {

constexpr uint8_t sHEARTBEAT_SIZE = 2;  // [0][x]
constexpr uint8_t sHEARTBEAT_COMMAND = 0;

}  // namespace

// A heartbeat is exactly two data bytes with a zero first byte; the second byte may be anything.
bool sIsHeartbeat(const aPacket* packet) {
  return packet->dataSize == sHEARTBEAT_SIZE && packet->data[0] == sHEARTBEAT_COMMAND;
}

uint8_t sSelectAll(const aPacket*, const void*) { return 1; }

// The pointers stay owned by the message and are valid only while it lives unchanged.
std::vector<zframe_t*> sFrames(zmsg_t* message) {
  std::vector<zframe_t*> frames;
  for (zframe_t* frame = zmsg_first(message); frame != nullptr; frame = zmsg_next(message))
    frames.push_back(frame);
  return frames;
}

// Length comes from the frame size, so embedded zero bytes are kept and no terminator is needed.
std::string sFrameText(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

// Accepts only exactly 8 bytes, copied in host byte order with no conversion.
bool sReadNumber(zframe_t* frame, uint64_t* number) {
  if (zframe_size(frame) != sizeof *number) return false;
  std::memcpy(number, zframe_data(frame), sizeof *number);
  return true;
}

int sSendParts(void* socket, const Part* parts, size_t count, bool mayWait) {
  // When mayWait is false, ZMQ_DONTWAIT makes the send non-blocking.
  return aZSys_Send(socket, parts, count, mayWait ? 0 : ZMQ_DONTWAIT);
}

int sSendToClient(aServer* server, const std::string& identity, const void* bytes, size_t size,
                  bool mayWait) {
  // The identity part goes first and the payload second, as one two-part message on the frontend.
  const Part parts[] = {{identity.data(), identity.size()}, {bytes, size}};
  return sSendParts(server->frontend, parts, 2, mayWait);
}

linkSpec _createNetworkSpec(aServer* server) {
  linkSpec spec;
  // Zeroing leaves every unset field and any padding at zero.
  std::memset(&spec, 0, sizeof spec);
  // htole32 stores each field little-endian, whatever the host byte order.
  spec.type = htole32(server->servedType);
  spec.serialNumber = htole32(server->entry->ident0);
  spec.module = htole32(server->moduleAddress.load());
  spec.model = htole32(server->model.load());
  spec.address = htole32(server->advertisedAddress);
  spec.port = htole32(server->frontendPort);
  aTRACE(aDEBUG_BEACON, "Creating Network Spec: Address: %d, Port: %d\n",
         static_cast<int>(server->advertisedAddress), static_cast<int>(server->frontendPort));
  return spec;
}

}  // namespace kvserver
