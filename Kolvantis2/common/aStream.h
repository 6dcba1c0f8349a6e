// Byte streams: one handle over every transport (USB, serial, COBS framing, TCP, files).
#ifndef KV_ASTREAM_H
#define KV_ASTREAM_H

#include <cstddef>
#include <cstdint>

#include "aError.h"

// Every transport keeps one contract with the streams over it and with the link engine:
//
// Threads. One reading thread takes bytes (get, read-some, wait, new-connection, and so
// aStream_Read, aStream_ReadSome, aStream_WaitForInput, aStream_TakeNewConnection and the
// record reads); one writing thread sends them (put, write, and so aStream_Write). The two run
// at once on the same transport record. Wake alone may come from any other thread as well, at
// any time between the stream's creation and its destruction. Delete runs when no other thread
// uses the stream any more.
//
// What they share. The stream's pushback ring is the reading thread's. Within a transport's
// record, what the reader takes (its receive buffer, the frame it hands out) is the reader's
// alone; what both threads touch is either fixed at creation (a port's descriptor), atomic (the
// USB driver's state), or held under the transport's lock, and the broker client gives each
// thread sockets of its own. The socket stream is the one transport with such a lock: its
// record lock covers the descriptor, the connection count and every connect, so that the writer
// may replace the connection under the reader (a lost or stalled send); the reader learns of it
// by the connection count (received bytes of the replaced connection are dropped, and
// new-connection reports the new one). The wake-up descriptor of a wait (aWakeup) is signalled
// without a lock.
//
// The table. Each transport fills one constant aStreamOps where it is defined and hands it to
// aStream_CreateWithOps; an operation it lacks is null, and nobody changes the operations of a
// stream once it is made. A wrapping stream (the COBS framing) offers a wait and a wake exactly
// when its inner transport has them.

// The four basic operations. Get and read-some: aErrNone with bytes, aErrNotReady while none
// is there yet, aErrEOF at the end of a finite input; any other code is the transport's own (a
// failure, or the framing's aErrPacket for a frame it dropped).
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* reference);
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* reference);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* reference);
typedef aErr (*aStreamDeleteProc)(void* reference);
// Optional, reading thread: blocks until input may be there or the time-out ends (no end for
// aSTREAM_WAIT_FOREVER, which callers ask only of a transport with a wake). Answers at once while
// the transport holds received bytes. aErrNone when input may be ready, aErrTimeout when
// nothing arrived; any other code reports a failed transport.
typedef aErr (*aStreamWaitProc)(uint32_t timeoutMs, void* reference);
// Optional, any thread: makes the wait that runs now on the reading thread return at once (a
// stop, a status change, a replaced connection); a wake that comes before the wait makes the
// next wait return. Never blocks.
typedef aErr (*aStreamWakeProc)(void* reference);
// Optional, reading thread, called only while the pushback ring is empty: hands out up to size
// bytes the transport already holds, in one go; *got is the count. aErrNone with *got of 1 or
// more, aErrNotReady with none, or the get's failure codes.
typedef aErr (*aStreamReadSomeProc)(uint8_t* buffer, size_t size, size_t* got, void* reference);
// Optional, reading thread, for a transport that makes its connection again (the first one
// does not count): true once after a read that met a new connection. The bytes of that read, if
// any, are the new connection's first; nothing received before belongs with them.
typedef bool (*aStreamNewConnectionProc)(void* reference);

// The operations of one transport; absent ones are null.
struct aStreamOps {
  aStreamGetProc get;                      // null: the stream gives no input
  aStreamPutProc put;                      // null: bytes go through write
  aStreamWriteProc write;                  // null: bytes go one put at a time
  aStreamDeleteProc del;                   // null: the reference is not the stream's
  aStreamWaitProc wait;                    // null: the transport's get is its own wait
  aStreamWakeProc wake;                    // null: the transport's waits are bounded on their own
  aStreamReadSomeProc readSome;            // null: bytes are taken one get at a time
  aStreamNewConnectionProc newConnection;  // null: one connection for the stream's life
};

// A wait time-out that never ends; a transport with a wake operation treats it as such.
#define aSTREAM_WAIT_FOREVER UINT32_MAX

#define aSTREAMCHECK 0x4321
#define aSTREAMBUFCHUNK 512

struct aStream {
  const aStreamOps ops;  // the transport's, as given at creation
  void* procRef;         // the transport's reference, passed to every operation
  // Pushback ring of bytes taken from the transport and put back (reading thread only).
  uint8_t* buffer;
  size_t count;
  size_t capacity;
  size_t head;
  size_t tail;
  uint16_t check;
};

#define aVALIDSTREAM(s) ((s) != nullptr && (s)->check == aSTREAMCHECK)

// A stream over the transport with its table of operations (the stream keeps a copy) and its
// reference. Null when ops is null or memory is short.
aStream* aStream_CreateWithOps(const aStreamOps* ops, void* reference);
// A stream over a transport with the four basic operations only.
aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc del, void* reference);
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t n);
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t n);
aErr aStream_Destroy(aStream** stream);

// Waits up to timeoutMs for input: aErrNone at once when pushed-back bytes are held, the
// transport's wait result otherwise; a transport without a wait operation answers aErrNone.
aErr aStream_WaitForInput(aStream* stream, uint32_t timeoutMs);

// True when the transport has a wake operation, so that a wait may last for ever.
bool aStream_CanWake(const aStream* stream);
// Wakes a waiting reader; aErrNone also for a transport without a wake operation.
aErr aStream_Wake(aStream* stream);

// Up to size bytes in one go, in the order a series of one-byte reads would give them:
// pushed-back bytes first, else what the transport holds (one get for a transport without the
// operation). aErrNone with *got of 1 or more; aErrNotReady with *got 0 when nothing is there;
// any other code is the transport's failure (*got 0). Unlike aStream_Read it hands out a part.
aErr aStream_ReadSome(aStream* stream, uint8_t* buffer, size_t size, size_t* got);

// Asked after each aStream_ReadSome, before the bytes it handed out are used, by a reader that
// pushes nothing back: true once when that read met a new connection, so that what the reader
// holds of the earlier input is cut off and is not to be joined to them. False for an invalid
// stream and for a transport without the operation.
bool aStream_TakeNewConnection(aStream* stream);

aErr aStream_CreateFileInput(const char* path, aStream** out);
aErr aStream_CreateFileOutput(const char* path, aStream** out);

aErr aStream_ReadRecord(aStream* stream, uint8_t* out, size_t* count, size_t maxLength,
                        const uint8_t* delimiter, size_t delimiterLength);
aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t n, const uint8_t* delimiter,
                         size_t delimiterLength);
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size);
aErr aStream_WriteCString(aStream* stream, const char* text);
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* delimiter);
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* delimiter);
aErr aStream_Flush(aStream* from, aStream* to);

#endif
