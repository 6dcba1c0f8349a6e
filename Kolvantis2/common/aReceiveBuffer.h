// A transport's receive buffer: the bytes one receive took from the transport and the stream has
// not handed out yet, with the connection they came on. Bytes of a connection that another one
// has replaced are dropped, never handed out as the new connection's. A transport that keeps
// one connection for its life gives every call the same number. Used by the serial and socket
// streams.
//
// Threads: the stream's reading thread alone.
#pragma once

#include <cstddef>
#include <cstdint>

struct aReceiveBuffer;

// An empty buffer for up to capacity bytes; null for a capacity of 0 or when memory is short.
aReceiveBuffer* aReceiveBuffer_Create(size_t capacity);
// Frees the buffer and nulls the handle; nothing for a null handle.
void aReceiveBuffer_Destroy(aReceiveBuffer** buffer);

// The bytes held that came on the connection, after dropping those of any other connection.
size_t aReceiveBuffer_Held(aReceiveBuffer* buffer, uint32_t connection);

// Where the next receive goes and, in *room, how many bytes it may take: the whole buffer, whose
// held bytes are dropped. Meant for a buffer found empty.
uint8_t* aReceiveBuffer_Space(aReceiveBuffer* buffer, size_t* room);
// Records that the receive into the space took count bytes (at most the room) on the connection.
void aReceiveBuffer_Filled(aReceiveBuffer* buffer, size_t count, uint32_t connection);

// Hands out up to size held bytes, oldest first, into out; the count handed out.
size_t aReceiveBuffer_Take(aReceiveBuffer* buffer, uint8_t* out, size_t size);
