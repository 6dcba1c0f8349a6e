// COBS-framed byte stream over an inner transport: each device packet [address][length][data]
// travels as the COBS encoding of its bytes and their CRC-8, followed by one zero byte (5 to 33
// bytes per frame for packets of 0 to 28 data bytes). Received frames are checked and handed
// back as packet bytes. An inner read failure reads as no byte yet, except aErrConnection (the
// inner transport is gone), which is passed on.
#pragma once

#include "aError.h"
#include "aStream.h"

// A framing stream over any inner transport, given by its table of operations (copied) and its
// reference. The framing offers a wait and a wake exactly when the inner table has them: its
// wait answers at once while a received packet is being handed out and is the inner wait
// otherwise, its wake is the inner wake. The inner read-some and new-connection are not used
// (the framing takes inner bytes one get at a time). The stream owns the inner reference once
// made (the inner delete runs with the stream's destruction). aErrParam for a null inner table
// or out, aErrMemory when the record or its packet assembler cannot be had, aErrResource when
// the stream cannot be made (nothing is kept then, the inner reference stays the caller's).
aErr aStream_CreateCobsEncoding(const aStreamOps* inner, void* reference, aStream** out);
