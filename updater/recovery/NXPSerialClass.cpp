// The line layer of the ISP client: the port, the synchronisation, writing text, taking the
// chip's echo, reading answers and lines against deadlines, return codes and uuencoding.
#include "NXPSerialClass.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "aSerialStream.h"
#include "aTime.h"

namespace {

// Slack on top of an answer's transfer time: the chip's turn-around, the serial adapter's
// latency and the scheduling of both ends.
constexpr uint32_t kAnswerSlackMs = 100;  // ms
// The slack in use: kAnswerSlackMs unless a test set another.
uint32_t sAnswerSlackMs = kAnswerSlackMs;
// A stream whose wait returned without a byte is polled again after this pause.
constexpr uint32_t kPollPauseMs = 1;  // ms
// Unexpected bytes one read call drops before it gives the port up as unusable.
constexpr size_t kMaxDroppedBytes = 256;
// Log::log takes at most 2047 characters per call; longer dumps go out in pieces of this size.
constexpr size_t kLogPiece = 1500;
// Response caps what it stores at this size, and Sync always passes an expected length far below
// it, so the size only bounds the buffer.
constexpr size_t kAnswerBufferSize = 1024;  // bytes of the Sync answer buffer

// The handshake texts: the "?" makes the chip answer kSynchronized; Sync sends that same line back
// and then waits for kOkLine.
const char kSyncQuestion[] = "?";
const char kSynchronized[] = "Synchronized\r\n";
const char kOkLine[] = "OK\r\n";

// Connect passes the position in this table, not the rate, to aStream_CreateSerial, so the order
// of the rates matters; the trailing 0 ends Connect's search.
const uint32_t kBaudTable[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 0};
// Index taken for a request above the fastest rate.
constexpr uint32_t kFallbackBaudIndex = 2;  // 9600 baud

// Milliseconds that bytes take at baud (9 bits per byte, two bytes of margin), at least 1.
uint32_t WAIT_TIME_MS(size_t bytes, uint32_t baud) {
  // A rate of 0 would divide by zero, so the minimum of 1 ms is returned instead.
  if (baud == 0) return 1;
  // 9000 is 9 bits per byte in thousandths of a second, and 18000 is the two bytes of margin; for
  // 14 bytes at 9600 baud (126000 + 18000) / 9600 = 15, plus 1 gives 16 ms, and at 115200 baud it
  // gives 1 + 1 = 2 ms.
  const uint64_t ms = (9000ULL * bytes + 18000ULL) / baud + 1;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// Callers check this before building a dump string, so no formatting is done when no log file is
// open or the package's bit is clear.
bool sLogging(uint32_t package) {
  return Log::fh != nullptr && (Log::package_bitmask & package) != 0;
}

// Splits the text into kLogPiece-sized calls so that each stays under Log::log's limit; an empty
// text logs nothing.
void sLogText(uint32_t package, const std::string& text) {
  for (size_t at = 0; at < text.size(); at += kLogPiece)
    Log::log(package, "%s", text.substr(at, kLogPiece).c_str());
}

void sAppendHex(std::string& out, const uint8_t* bytes, size_t n) {
  // Four characters hold a separating space, two hex digits and the terminator; the first byte
  // gets no leading space.
  char hex[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(hex, sizeof hex, "%s%02X", i == 0 ? "" : " ", bytes[i]);
    out += hex;
  }
}

// The line-dump format: prefix, the bytes in hex, then as text with \r and \n spelled out.
void sDumpLine(const char* prefix, const uint8_t* bytes, size_t n) {
  // Returns before any string is built when this package is not logged.
  if (!sLogging(DEBUG_NXPSerial_SR)) return;
  std::string text = prefix;
  sAppendHex(text, bytes, n);
  text += "] [";
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == '\r')
      text += "\\r";
    else if (bytes[i] == '\n')
      text += "\\n";
    else
      text += isprint(bytes[i]) ? static_cast<char>(bytes[i]) : ' ';
  }
  text += "]\n";
  sLogText(DEBUG_NXPSerial_SR, text);
}

// Non-printable characters become spaces rather than being removed, so the text keeps one
// character per byte and stays aligned with the hex dump.
std::string sPrintable(const char* bytes, size_t n) {
  std::string text(bytes, n);
  for (char& c : text) {
    if (!isprint(static_cast<unsigned char>(c))) c = ' ';
  }
  return text;
}

// Advances the match of "\r\n": one further when byte is the next character of it, else 0.
int sMatchLineEnd(int matched, uint8_t byte) {
  // Callers stop at 2, so matched is 0 or 1 here and the index stays inside "\r\n". A '\r' after a
  // '\r' resets the match to 0, so in "\r\r\n" the final '\n' ends no line.
  return byte == static_cast<uint8_t>("\r\n"[matched]) ? matched + 1 : 0;
}

uint32_t sDecodeChar(char c) {
  // 0x60, the grave accent, masks to 0 just as a space does, so both decode to 0, matching uuchar.
  return (static_cast<uint32_t>(static_cast<unsigned char>(c)) - 0x20) & 0x3F;
}

}  // namespace

// Indexed directly by the chip's return code; the row at MAX_ERROR names every code the table does
// not cover.
const char* const NXPSerialClass::ERROR_TEXT[21] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Echo starts on, matching the chip after its reset; stream stays null until Connect succeeds.
NXPSerialClass::NXPSerialClass() : echo(true), baudRate(0), deviceId{0, 0, 0, 0}, stream(nullptr) {}

NXPSerialClass::~NXPSerialClass() {
  if (stream) aStream_Destroy(&stream);
}

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
  // An open port is closed first, so a second Connect never holds two ports.
  if (stream) aStream_Destroy(&stream);
  port_.clear();

  // Finds the first rate not below baud: 100000 gives position 6 (115200), 0 gives position 0
  // (2400), and 300000 runs onto the trailing 0, which the next line replaces with the fallback.
  uint32_t index = 0;
  while (kBaudTable[index] != 0 && kBaudTable[index] < baud) ++index;
  if (kBaudTable[index] == 0) index = kFallbackBaudIndex;
  baudRate = kBaudTable[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n",
           port ? port : "", static_cast<int>(index), static_cast<int>(baudRate));

  const aErr opened = aStream_CreateSerial(port, index, false, 0, 0, &stream);
  if (opened != aErrNone) {
    // The stream is set back to null so that every later call sees a closed port and returns
    // aErrIO.
    stream = nullptr;
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "",
             aError_GetErrorText(opened));
    return opened;
  }
  // port_ names a port only after a successful open; it is used for messages.
  port_ = port;
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  if (stream) aStream_Destroy(&stream);
  port_.clear();
  return aErrNone;
}

uint32_t NXPSerialClass::AnswerMs(size_t bytes) const {
  // For example, 4 bytes at 9600 baud take (36000 + 18000) / 9600 + 1 = 6 ms, and with the default
  // slack that becomes 106 ms.
  return WAIT_TIME_MS(bytes, baudRate) + sAnswerSlackMs;
}

// The slack is static, so it applies to every client object at once.
uint32_t NXPSerialClass::SetAnswerSlackMs(uint32_t ms) {
  const uint32_t previous = sAnswerSlackMs;
  sAnswerSlackMs = ms;
  return previous;
}

aErr NXPSerialClass::ReadByte(uint8_t* byte, uint64_t deadline) {
  if (!stream) return aErrIO;
  bool waited = false;
  for (;;) {
    const aErr got = aStream_Read(stream, byte, 1);
    // Any result other than aErrNotReady, whether a byte or a port error, goes straight back to
    // the caller.
    if (got != aErrNotReady) return got;
    const uint64_t now = aTime_GetMonotonicMSTicks();
    if (now >= deadline) return aErrNotReady;
    // A wait that came back without a byte must not turn into a busy loop.
    if (waited) aTime_MSSleep(kPollPauseMs);
    const uint64_t left = deadline - now;
    const aErr ready =
        aStream_WaitForInput(stream, left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left));
    // A timeout is reported as aErrNotReady, so callers see one code for a passed deadline.
    if (ready == aErrTimeout) return aErrNotReady;
    if (ready != aErrNone) return ready;
    waited = true;
  }
}

aErr NXPSerialClass::Send(const char* text, bool consumeEcho) {
  if (!stream || !text) return aErrIO;
  const size_t length = strlen(text);
  sDumpLine("Sending:[", reinterpret_cast<const uint8_t*>(text), length);
  const aErr written = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
  if (written != aErrNone)
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(written));
  // All but the last character is taken, which for a "\r\n" line leaves the '\n' echo behind; the
  // next Response or GetLine drops it as a leading line end. The echo's result is ignored.
  if (consumeEcho && length > 0) {
    size_t count = 0;
    GetEcho(text, length - 1, &count);
  }
  return written;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
  if (!stream || !text) return aErrIO;
  const size_t length = strlen(text);
  if (sLogging(DEBUG_NXPSerial_SR)) {
    std::string dump = "Sending:[";
    sAppendHex(dump, reinterpret_cast<const uint8_t*>(text), length);
    dump += "] [" + sPrintable(text, length) + "]\n";
    sLogText(DEBUG_NXPSerial_SR, dump);
  }
  const aErr written = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
  // The sleep comes before the echo is read, so the echo's deadline starts only after the sleep.
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    aTime_MSSleep(static_cast<uint64_t>(waitMs));
  }
  if (written != aErrNone)
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(written));
  // This follows the member echo, which SetEcho keeps in step with the chip, not a parameter.
  if (echo && length > 0) {
    size_t count = 0;
    GetEcho(text, length - 1, &count);
    // A short echo is only logged; the call still returns the write's result.
    if (count != length - 1)
      Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
               static_cast<int>(count), static_cast<int>(length));
  }
  if (written != aErrNone)
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(written));
  return written;
}

aErr NXPSerialClass::GetEcho(const char* text, size_t length, size_t* count) {
  size_t ignored = 0;
  // A null count is redirected to a local, so *count can be written unconditionally.
  if (!count) count = &ignored;
  *count = 0;
  if (!text) return aErrParam;
  if (sLogging(DEBUG_NXPSerial_E)) {
    std::string head = "GetEcho([";
    sAppendHex(head, reinterpret_cast<const uint8_t*>(text), length);
    head += "] " + std::to_string(length) + ", ...)\nrecv Echo:[";
    sLogText(DEBUG_NXPSerial_E, head);
  }

  const uint64_t deadline = aTime_GetMonotonicMSTicks() + AnswerMs(length);
  aErr status = aErrNone;
  size_t position = 0;
  size_t dropped = 0;
  while (position < length) {
    uint8_t byte = 0;
    status = ReadByte(&byte, deadline);
    if (status != aErrNone) {
      Log::log(DEBUG_NXPSerial_E, ".");
      break;
    }
    // A matching byte advances the position; any other byte is dropped without advancing, so stray
    // bytes before the echo are skipped.
    if (byte == static_cast<uint8_t>(text[position])) {
      ++position;
      ++*count;
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
      continue;
    }
    Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, static_cast<uint8_t>(text[position]));
    // More than kMaxDroppedBytes stray bytes end the call with aErrIO even before the deadline.
    if (++dropped > kMaxDroppedBytes) {
      status = aErrIO;
      break;
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  return status;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength) {
  size_t ignored = 0;
  if (!count) count = &ignored;
  *count = 0;
  if (!buffer || size == 0) return aErrParam;

  // The limit is expectedLength when expected text is given, otherwise size - 1, and it is capped
  // at size so the buffer is never overrun.
  size_t limit = expected ? expectedLength : size - 1;
  if (limit > size) limit = size;
  // Bytes past the end of the expected text are stored without comparison.
  const size_t comparable = expected ? strnlen(expected, limit) : 0;
  const uint32_t waitMs = AnswerMs(expected ? expectedLength : limit);
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
           static_cast<int>(expectedLength), static_cast<int>(baudRate), static_cast<int>(waitMs));
  const uint64_t deadline = aTime_GetMonotonicMSTicks() + waitMs;

  size_t position = 0;
  int matched = 0;
  size_t dropped = 0;
  aErr status = aErrNone;
  // The loop ends at the limit or right after "\r\n"; reaching the limit without a line end still
  // returns aErrNone.
  while (position < limit && matched < 2) {
    uint8_t byte = 0;
    status = ReadByte(&byte, deadline);
    if (status != aErrNone) {
      Log::log(DEBUG_NXPSerial_E, ".");
      break;
    }
    // Because the position advances only on stored bytes, an answer of "\nOK\r\n" that follows an
    // echo stores "OK\r\n" with a count of 4.
    const bool leadingLineEnd = position == 0 && (byte == '\n' || byte == '\r');
    const bool leadingZero = position <= 2 && byte == 0;
    if (leadingLineEnd || leadingZero) {
      if (byte == '\n')
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
      else if (byte == '\r')
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
      else
        Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      if (++dropped > kMaxDroppedBytes) {
        status = aErrIO;
        break;
      }
      continue;
    }
    // A differing byte is logged and then stored like any other; the mismatch does not change the
    // status.
    if (position < comparable && byte != static_cast<uint8_t>(expected[position])) {
      const uint8_t want = static_cast<uint8_t>(expected[position]);
      Log::log(
          DEBUG_NXPSerial_E,
          "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
          static_cast<int>(position), byte, isprint(byte) ? byte : ' ', isprint(want) ? want : ' ',
          want);
    }
    matched = sMatchLineEnd(matched, byte);
    buffer[(*count)++] = static_cast<char>(byte);
    ++position;
  }
  sDumpLine("Response: [", reinterpret_cast<const uint8_t*>(buffer), *count);
  return status;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, uint32_t deadlineMs) {
  size_t ignored = 0;
  if (!count) count = &ignored;
  *count = 0;
  if (!buffer || size == 0) return aErrParam;

  const uint64_t deadline = aTime_GetMonotonicMSTicks() + deadlineMs;
  size_t position = 0;
  int matched = 0;
  size_t dropped = 0;
  aErr status = aErrNone;
  // Stopping at size - 1 leaves room for the terminator written after the loop.
  while (position < size - 1 && matched < 2) {
    uint8_t byte = 0;
    status = ReadByte(&byte, deadline);
    if (status != aErrNone) {
      Log::log(DEBUG_NXPSerial_E, ".");
      break;
    }
    // What is left of an echo, and noise before the line, ends no line and starts none.
    if (position == 0 && (byte == '\n' || byte == '\r' || byte == 0)) {
      Log::log(DEBUG_NXPSerial_E, ",");
      if (++dropped > kMaxDroppedBytes) {
        status = aErrIO;
        break;
      }
      continue;
    }
    matched = sMatchLineEnd(matched, byte);
    buffer[(*count)++] = static_cast<char>(byte);
    ++position;
  }
  buffer[*count] = 0;
  // With size 4, "OK\r\n" stores "OK\r", stops with matched 1 and returns aErrOverrun; a read
  // failure keeps its own status.
  if (status == aErrNone && matched < 2) status = aErrOverrun;

  if (sLogging(DEBUG_NXPSerial_SR)) {
    std::string text = "GetLine() Received: [";
    sAppendHex(text, reinterpret_cast<const uint8_t*>(buffer), *count);
    text += "] [" + sPrintable(buffer, *count) + "] " + std::to_string(*count) +
            (matched > 0 ? " term [" : " non-term [") + aError_GetErrorText(status) + "]\n";
    sLogText(DEBUG_NXPSerial_SR, text);
  }
  return status;
}

// Returns 0 whatever count is given.
uint8_t NXPSerialClass::GetErrorIndex(size_t) { return 0; }

const char* NXPSerialClass::GetErrorText(const char* line) {
  if (!line) return ERROR_TEXT[MAX_ERROR];
  // strtol with base 0 skips leading spaces and also accepts hex and octal prefixes; a line that
  // does not start with a number parses as 0 and names CMD_SUCCESS.
  const long code = strtol(line, nullptr, 0);
  if (code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

aErr NXPSerialClass::Sync() {
  char answer[kAnswerBufferSize];
  size_t count = 0;
  const size_t syncLength = strlen(kSynchronized);

  // The "?" is sent without taking an echo; only read failures below end Sync early.
  Send(kSyncQuestion, false);
  aErr status = Response(answer, sizeof answer, &count, kSynchronized, syncLength);
  if (status != aErrNone) {
    Log::log(DEBUG_NXPSerial,
             "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             sPrintable(kSynchronized, syncLength).c_str(), sPrintable(answer, count).c_str());
    return status;
  }
  // Wrong text with a good read is only logged, and the handshake goes on.
  if (count != syncLength || memcmp(answer, kSynchronized, syncLength) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
             sPrintable(kSynchronized, syncLength).c_str());

  // The echo of the synchronisation line up to its carriage return; the next read drops its
  // line feed.
  Send(kSynchronized, false);
  // This reads the echo of the returned line up to its '\r'; its result is ignored.
  Response(answer, sizeof answer, &count, kSynchronized, syncLength - 1);

  // The buffer is cleared so the "OK" test cannot match bytes left from the earlier answers.
  memset(answer, 0, sizeof answer);
  status = Response(answer, sizeof answer, &count, kOkLine, strlen(kOkLine));
  if (status != aErrNone || count < 2 || memcmp(answer, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
             sPrintable(answer, count).c_str(), sPrintable(kOkLine, strlen(kOkLine)).c_str());
    // A good read with the wrong text becomes aErrIO, so failure is never reported as aErrNone.
    return status != aErrNone ? status : aErrIO;
  }

  char crystal[32];
  // 14.7456 MHz gives 14745.6 + 0.5, which truncates to 14746, so the line sent is "14746\r\n".
  snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
  Send(crystal, false);
  Response(answer, sizeof answer, &count, crystal, strlen(crystal) - 1);

  memset(answer, 0, sizeof answer);
  status = Response(answer, sizeof answer, &count, kOkLine, strlen(kOkLine));
  if (status != aErrNone || count < 2 || memcmp(answer, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial,
             "Did not receive correct response to the crystal frequency [%s] != [%s]\n",
             sPrintable(answer, count).c_str(), sPrintable(kOkLine, strlen(kOkLine)).c_str());
    return status != aErrNone ? status : aErrIO;
  }
  return aErrNone;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, uint32_t count) {
  uint32_t total = 0;
  // Null data gives 0, and the total wraps modulo 2^32.
  for (uint32_t i = 0; data && i < count; ++i) total += data[i];
  return total;
}

char NXPSerialClass::uuchar(uint32_t value) {
  const uint32_t six = value & 0x3F;
  // Zero becomes the grave accent instead of a space, so an encoded line contains no spaces; for
  // example, 1 becomes '!'.
  return six == 0 ? '`' : static_cast<char>(six + 0x20);
}

long NXPSerialClass::uuencode(char* out, const uint8_t* data, uint32_t count) {
  size_t at = 0;
  // The first character carries the byte count, and the value returned is that count, not the
  // number of characters written.
  out[at++] = uuchar(count);
  // The last group of three is padded with zero bytes. For one byte 0x41: v = 0x410000, whose four
  // 6-bit groups are 0x10, 0x10, 0 and 0, so the line is "!00``".
  for (uint32_t i = 0; i < count; i += 3) {
    const uint32_t a = data[i];
    const uint32_t b = i + 1 < count ? data[i + 1] : 0;
    const uint32_t c = i + 2 < count ? data[i + 2] : 0;
    const uint32_t v = a << 16 | b << 8 | c;
    out[at++] = uuchar(v >> 18);
    out[at++] = uuchar(v >> 12);
    out[at++] = uuchar(v >> 6);
    out[at++] = uuchar(v);
  }
  out[at] = 0;
  return static_cast<long>(count);
}

int NXPSerialClass::uudecode(uint8_t* out, uint32_t capacity, const char* line) {
  if (!out || !line) return 0;
  size_t textLength = 0;
  while (line[textLength] != 0 && line[textLength] != '\r' && line[textLength] != '\n')
    ++textLength;
  // An empty line, or one that starts with a line end, decodes to 0 bytes.
  if (textLength == 0) return 0;

  const uint32_t announced = sDecodeChar(line[0]);
  // When the announced length exceeds capacity, nothing is written and 0 is returned.
  if (announced > capacity) return 0;
  uint32_t written = 0;
  size_t at = 1;
  while (written < announced) {
    // Each group needs four characters, so a line that is too short stops decoding early and
    // returns fewer bytes than announced.
    if (at + 4 > textLength) {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      break;
    }
    const uint32_t c0 = sDecodeChar(line[at]);
    const uint32_t c1 = sDecodeChar(line[at + 1]);
    const uint32_t c2 = sDecodeChar(line[at + 2]);
    const uint32_t c3 = sDecodeChar(line[at + 3]);
    at += 4;
    const uint8_t bytes[3] = {
        static_cast<uint8_t>(c0 << 2 | (c1 >> 4 & 0x3)),
        static_cast<uint8_t>(c1 << 4 | (c2 >> 2 & 0xF)),
        static_cast<uint8_t>(c2 << 6 | c3),
    };
    // The final group writes only up to the announced length, so "!00``" yields the single byte
    // 0x41.
    for (int k = 0; k < 3 && written < announced; ++k) out[written++] = bytes[k];
  }
  return static_cast<int>(written);
}
