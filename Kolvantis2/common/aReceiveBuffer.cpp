/*
 * Holds one fixed block of bytes from a transport, with a cursor (head), the number left (count)
 * and the connection that filled it. A reader calls Held first, which drops bytes of any other
 * connection; when that gives 0 it reads into the whole block from Space, records the result with
 * Filled, then hands bytes out with Take until count reaches 0.
 */
#include "aReceiveBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

struct aReceiveBuffer {
  uint8_t* bytes;  // capacity bytes
  size_t capacity;
  size_t head;          // the next byte to hand out
  size_t count;         // bytes held from head on
  uint32_t connection;  // the connection the held bytes came on
};

aReceiveBuffer* aReceiveBuffer_Create(size_t capacity) {
  if (capacity == 0) return nullptr;
  aReceiveBuffer* buffer = new (std::nothrow) aReceiveBuffer{};
  if (buffer == nullptr) return nullptr;
  buffer->bytes = new (std::nothrow) uint8_t[capacity];
  if (buffer->bytes == nullptr) {
    delete buffer;
    return nullptr;
  }
  buffer->capacity = capacity;
  return buffer;
}

void aReceiveBuffer_Destroy(aReceiveBuffer** buffer) {
  if (buffer == nullptr || *buffer == nullptr) return;
  delete[](*buffer)->bytes;
  delete *buffer;
  *buffer = nullptr;
}

size_t aReceiveBuffer_Held(aReceiveBuffer* buffer, uint32_t connection) {
  // Held bytes from another connection are dropped rather than handed out.
  if (buffer->count > 0 && buffer->connection != connection) {
    buffer->count = 0;
    buffer->head = 0;
  }
  return buffer->count;
}

uint8_t* aReceiveBuffer_Space(aReceiveBuffer* buffer, size_t* room) {
  buffer->count = 0;
  buffer->head = 0;
  *room = buffer->capacity;
  return buffer->bytes;
}

void aReceiveBuffer_Filled(aReceiveBuffer* buffer, size_t count, uint32_t connection) {
  buffer->head = 0;
  // The clamp keeps head plus count within capacity, so Take never reads past the block.
  buffer->count = std::min(count, buffer->capacity);
  buffer->connection = connection;
}

size_t aReceiveBuffer_Take(aReceiveBuffer* buffer, uint8_t* out, size_t size) {
  // With count 10 and size 4, this hands out 4 bytes, leaving head 4 and count 6.
  const size_t count = std::min(size, buffer->count);
  std::memcpy(out, buffer->bytes + buffer->head, count);
  buffer->head += count;
  buffer->count -= count;
  if (buffer->count == 0) buffer->head = 0;
  return count;
}
