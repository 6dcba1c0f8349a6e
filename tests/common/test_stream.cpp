// Byte streams over a scripted transport: the table of operations given at creation, pushback,
// the ring, writes, destruction, waiting, records and C strings, copying between streams and the
// file streams.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "aStream.h"

// Allocation failures on demand: while armed, every nothrow allocation answers null. Only the
// library's own allocations use the nothrow forms.
#include "support.h"

namespace {
// Shared switch for the two nothrow allocation forms below. Only MemoryShortage sets and clears
// it. It is atomic, so a load never races with the store.
std::atomic<bool> gRefuseAllocations{false};
}  // namespace

// Replaces the global nothrow single-object form. While armed it answers null without touching the
// heap. Otherwise it forwards to the throwing form and turns any exception into null, as the
// nothrow form must. The throwing forms are not replaced, so gtest and the std containers in these
// tests keep allocating during a shortage.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (gRefuseAllocations.load()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

// The array counterpart of the form above, with the same rule: null while armed, and null instead
// of an exception otherwise.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (gRefuseAllocations.load()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Refuses allocations for the length of a scope.
struct MemoryShortage {
  // Arming in the constructor and disarming in the destructor bounds the shortage by the scope,
  // even if the code inside returns early. Copies are deleted so that a copy's destructor cannot
  // end the shortage before the original's.
  MemoryShortage() { gRefuseAllocations.store(true); }
  ~MemoryShortage() { gRefuseAllocations.store(false); }
  MemoryShortage(const MemoryShortage&) = delete;
  MemoryShortage& operator=(const MemoryShortage&) = delete;
};

// One answer of the scripted get.
struct GetStep {
  // The value Get returns. The byte is handed to the caller only when this is aErrNone.
  aErr result;
  uint8_t byte;
};

// A transport that answers get from a script and records every put and write.
struct FakeTransport {
  enum class Kind { Put, Write };
  struct Output {
    Kind kind;
    std::vector<uint8_t> bytes;
  };

  // Consumed from the front by both Get and ReadSome, so the two see one shared input.
  std::deque<GetStep> script;
  // Get's answer for every call after the script runs dry. The record cases set it to aErrEOF.
  aErr whenScriptEnds = aErrNotReady;
  int getCalls = 0;
  std::vector<Output> outputs;
  size_t putsBeforeFailure = SIZE_MAX;  // the put after this many fails
  aErr putFailure = aErrIO;
  aErr writeResult = aErrNone;
  int deleteCalls = 0;
  aErr deleteResult = aErrNone;
  int waitCalls = 0;
  uint32_t lastWaitMs = 0;
  aErr waitResult = aErrTimeout;
  int wakeCalls = 0;
  int readSomeCalls = 0;
  bool newConnection = false;  // the next new-connection question answers true

  // Appends one successful step per character, so embedded zero bytes are scripted like any other.
  void Bytes(const std::string& text) {
    for (char c : text) script.push_back({aErrNone, static_cast<uint8_t>(c)});
  }
  void Bytes(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) script.push_back({aErrNone, b});
  }
  // Appends a step that carries only an error. Its byte is never delivered.
  void Then(aErr result) { script.push_back({result, 0}); }

  // Everything put or written, in order.
  std::string Sent() const {
    // Puts and writes concatenated in call order. Writes are recorded even when writeResult is an
    // error.
    std::string all;
    for (const Output& o : outputs) all.append(o.bytes.begin(), o.bytes.end());
    return all;
  }
  // Counts put calls, not bytes, so it equals the number of bytes sent by put.
  size_t PutCount() const {
    size_t n = 0;
    for (const Output& o : outputs) n += o.kind == Kind::Put ? 1 : 0;
    return n;
  }

  // Counts every call, including those past the end of the script, which is how tests prove the
  // stream did or did not ask the transport. The caller's byte is written only on success.
  static aErr Get(uint8_t* byte, void* reference) {
    FakeTransport* t = static_cast<FakeTransport*>(reference);
    ++t->getCalls;
    if (t->script.empty()) return t->whenScriptEnds;
    const GetStep step = t->script.front();
    t->script.pop_front();
    if (step.result == aErrNone) *byte = step.byte;
    return step.result;
  }
  // Fails once the recorded puts reach putsBeforeFailure. A failed put is not recorded, so the
  // count stays put and every later put fails too. With a limit of 1, the first byte goes out and
  // the second answers putFailure. The default SIZE_MAX is never reached.
  static aErr Put(const uint8_t* byte, void* reference) {
    FakeTransport* t = static_cast<FakeTransport*>(reference);
    if (t->PutCount() >= t->putsBeforeFailure) return t->putFailure;
    t->outputs.push_back({Kind::Put, {*byte}});
    return aErrNone;
  }
  // The data is recorded before writeResult is returned, so a failing write still shows up in
  // outputs. The WriteRecord test relies on this to see exactly one output.
  static aErr Write(const uint8_t* data, size_t length, void* reference) {
    FakeTransport* t = static_cast<FakeTransport*>(reference);
    t->outputs.push_back({Kind::Write, std::vector<uint8_t>(data, data + length)});
    return t->writeResult;
  }
  // Lets the destroy tests see whether the delete operation ran once or not at all, and what it
  // answered.
  static aErr Delete(void* reference) {
    FakeTransport* t = static_cast<FakeTransport*>(reference);
    ++t->deleteCalls;
    return t->deleteResult;
  }
  // Keeps the timeout it was given so tests can check it is forwarded unchanged. It answers
  // aErrTimeout until waitResult is changed.
  static aErr Wait(uint32_t timeoutMs, void* reference) {
    FakeTransport* t = static_cast<FakeTransport*>(reference);
    ++t->waitCalls;
    t->lastWaitMs = timeoutMs;
    return t->waitResult;
  }
  static aErr Wake(void* reference) {
    ++static_cast<FakeTransport*>(reference)->wakeCalls;
    return aErrNone;
  }
  // Hands out what the script holds up to the first step that is not a byte, at most size.
  static aErr ReadSome(uint8_t* buffer, size_t size, size_t* got, void* reference) {
    FakeTransport* t = static_cast<FakeTransport*>(reference);
    ++t->readSomeCalls;
    *got = 0;
    // Stops at size, at an empty script, or at the first error step. That step stays at the front
    // for a later Get. When nothing was copied it answers aErrNotReady, even if the front step is
    // aErrEOF.
    while (*got < size && !t->script.empty() && t->script.front().result == aErrNone) {
      buffer[(*got)++] = t->script.front().byte;
      t->script.pop_front();
    }
    return *got > 0 ? aErrNone : aErrNotReady;
  }
  // A one-shot flag: reporting it clears it, so a second question answers false.
  static bool NewConnection(void* reference) {
    FakeTransport* t = static_cast<FakeTransport*>(reference);
    const bool news = t->newConnection;
    t->newConnection = false;
    return news;
  }
};

// Every operation of the fake transport.
const aStreamOps kFakeOps = {
    FakeTransport::Get,  FakeTransport::Put,  FakeTransport::Write,    FakeTransport::Delete,
    FakeTransport::Wait, FakeTransport::Wake, FakeTransport::ReadSome, FakeTransport::NewConnection,
};

// A stream over a fake transport, destroyed with the test.
class StreamTest : public ::testing::Test {
 protected:
  // Only the four basic operations go through aStream_Create. The optional ones stay null, as the
  // creation test checks.
  void SetUp() override { stream_ = Make(true, true, true, true); }
  // Tests that destroy the stream themselves leave the pointer null through aStream_Destroy, so
  // this skips them.
  void TearDown() override {
    if (stream_ != nullptr) aStream_Destroy(&stream_);
  }

  // A null is passed for each operation not wanted. The reference is fake_, so every callback of
  // the stream acts on this fixture's fake.
  aStream* Make(bool get, bool put, bool write, bool del) {
    return aStream_Create(get ? FakeTransport::Get : nullptr, put ? FakeTransport::Put : nullptr,
                          write ? FakeTransport::Write : nullptr,
                          del ? FakeTransport::Delete : nullptr, &fake_);
  }
  // Destroys first, so the old stream's delete call lands on the old fake state, then resets the
  // fake so counters and script start empty. An ASSERT in a void helper only leaves this helper,
  // not the test.
  void Remake(bool get, bool put, bool write, bool del) {
    aStream_Destroy(&stream_);
    fake_ = FakeTransport{};
    stream_ = Make(get, put, write, del);
    ASSERT_NE(stream_, nullptr);
  }

  // The buffer starts zeroed and is returned whatever the result, so callers can look at what a
  // failing read left. The result is checked with EXPECT so the test goes on.
  std::string Read(size_t n, aErr expected = aErrNone) {
    std::vector<uint8_t> buffer(n, 0);
    EXPECT_EQ(aStream_Read(stream_, buffer.data(), n), expected);
    return std::string(buffer.begin(), buffer.end());
  }

  FakeTransport fake_;
  aStream* stream_ = nullptr;
};

// Byte i is seed + 7i modulo 256, so seed 3 gives 3, 10, 17 and so on. Since 7 and 256 share no
// factor, any 256 consecutive bytes are distinct, which makes a reordering visible.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

const uint8_t* U8(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// A fresh stream holds no pushback ring and no held bytes, and it keeps the reference it was
// given. aVALIDSTREAM is true for it, unlike the forged copies below with a zeroed check word.
TEST_F(StreamTest, CreateStartsWithEmptyPushbackAndCheckWord) {
  ASSERT_NE(stream_, nullptr);
  EXPECT_TRUE(aVALIDSTREAM(stream_));
  EXPECT_EQ(stream_->buffer, nullptr);
  EXPECT_EQ(stream_->count, 0u);
  EXPECT_EQ(stream_->procRef, &fake_);
  EXPECT_EQ(stream_->ops.wait, nullptr);
}

// Without a wake operation, Wake still answers aErrNone while CanWake says false. Without a
// new-connection operation the answer is false.
TEST_F(StreamTest, CreateWithBasicOperationsLeavesTheOptionalOnesOut) {
  EXPECT_EQ(stream_->ops.get, FakeTransport::Get);
  EXPECT_EQ(stream_->ops.put, FakeTransport::Put);
  EXPECT_EQ(stream_->ops.write, FakeTransport::Write);
  EXPECT_EQ(stream_->ops.del, FakeTransport::Delete);
  EXPECT_EQ(stream_->ops.wait, nullptr);
  EXPECT_EQ(stream_->ops.wake, nullptr);
  EXPECT_EQ(stream_->ops.readSome, nullptr);
  EXPECT_EQ(stream_->ops.newConnection, nullptr);
  EXPECT_FALSE(aStream_CanWake(stream_));
  EXPECT_EQ(aStream_Wake(stream_), aErrNone);
  EXPECT_FALSE(aStream_TakeNewConnection(stream_));
}

// Every entry of the table is reached: wake, wait with its timeout, readSome instead of get, the
// one-shot new-connection flag, write and delete.
TEST_F(StreamTest, CreateWithOpsUsesEveryOperationOfTheTable) {
  aStreamOps table = kFakeOps;
  aStream* stream = aStream_CreateWithOps(&table, &fake_);
  ASSERT_NE(stream, nullptr);
  // The stream keeps its own copy: a change to the caller's table reaches no stream.
  table.wake = nullptr;
  EXPECT_TRUE(aStream_CanWake(stream));
  EXPECT_EQ(aStream_Wake(stream), aErrNone);
  EXPECT_EQ(fake_.wakeCalls, 1);

  EXPECT_EQ(aStream_WaitForInput(stream, 30), aErrTimeout);
  EXPECT_EQ(fake_.lastWaitMs, 30u);

  fake_.Bytes("abc");
  fake_.newConnection = true;
  uint8_t buffer[8] = {};
  size_t got = 0;
  // The three bytes arrive in one readSome call, and get is never asked.
  EXPECT_EQ(aStream_ReadSome(stream, buffer, sizeof buffer, &got), aErrNone);
  EXPECT_EQ(std::string(buffer, buffer + got), "abc");
  EXPECT_EQ(fake_.readSomeCalls, 1);
  EXPECT_EQ(fake_.getCalls, 0);
  EXPECT_TRUE(aStream_TakeNewConnection(stream));
  EXPECT_FALSE(aStream_TakeNewConnection(stream));

  EXPECT_EQ(aStream_Write(stream, U8("xy"), 2), aErrNone);
  EXPECT_EQ(fake_.Sent(), "xy");
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  EXPECT_EQ(fake_.deleteCalls, 1);
}

// Without a table there is nothing to copy, so no stream is made.
TEST_F(StreamTest, CreateWithoutTableGivesNoStream) {
  EXPECT_EQ(aStream_CreateWithOps(nullptr, &fake_), nullptr);
}

// When the stream cannot be allocated, the transport's delete is not called: the reference stays
// the caller's to clean up.
TEST_F(StreamTest, CreateWithoutMemoryTakesNoReference) {
  aStream* made = nullptr;
  {
    MemoryShortage shortage;
    made = Make(true, true, true, true);
  }
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(fake_.deleteCalls, 0);
}

// The forged copy has the same operations and reference but a zeroed check word. Every entry point
// must refuse it and a null stream with aErrParam or false, and no call may reach the transport.
// Flush is tried with the bad stream on either side.
TEST_F(StreamTest, InvalidStreamsAreRefusedEverywhere) {
  aStream forged = *stream_;
  forged.check = 0;
  uint8_t bytes[4] = {1, 2, 3, 4};
  char text[8] = {};
  size_t count = 0;
  for (aStream* bad : {static_cast<aStream*>(nullptr), &forged}) {
    SCOPED_TRACE(bad == nullptr ? "null stream" : "wrong check word");
    EXPECT_EQ(aStream_Read(bad, bytes, 2), aErrParam);
    EXPECT_EQ(aStream_Write(bad, bytes, 2), aErrParam);
    EXPECT_EQ(aStream_WaitForInput(bad, 5), aErrParam);
    EXPECT_EQ(aStream_Wake(bad), aErrParam);
    EXPECT_FALSE(aStream_CanWake(bad));
    EXPECT_FALSE(aStream_TakeNewConnection(bad));
    EXPECT_EQ(aStream_ReadSome(bad, bytes, 2, &count), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(bad, bytes, &count, 4, U8("\n"), 1), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(bad, bytes, 2, U8("\n"), 1), aErrParam);
    EXPECT_EQ(aStream_ReadCString(bad, text, sizeof text), aErrParam);
    EXPECT_EQ(aStream_WriteCString(bad, "ab"), aErrParam);
    EXPECT_EQ(aStream_ReadCStringRecord(bad, text, sizeof text, "\n"), aErrParam);
    EXPECT_EQ(aStream_WriteCStringRecord(bad, "ab", "\n"), aErrParam);
    EXPECT_EQ(aStream_Flush(bad, stream_), aErrParam);
    EXPECT_EQ(aStream_Flush(stream_, bad), aErrParam);
  }
  EXPECT_EQ(fake_.getCalls, 0);
  EXPECT_TRUE(fake_.outputs.empty());
}

// The read wants 4 bytes, gets a and b, then not ready. It delivers nothing, leaving the buffer as
// xxxx, and holds a and b. The next read takes them from the pushback before asking get for c and
// d, so get is called 5 times in all.
TEST_F(StreamTest, ShortReadIsPushedBackAndSeenAgain) {
  fake_.Bytes("ab");
  fake_.Then(aErrNotReady);
  std::vector<uint8_t> buffer(4, 'x');
  EXPECT_EQ(aStream_Read(stream_, buffer.data(), 4), aErrNotReady);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xxxx");
  EXPECT_EQ(stream_->count, 2u);

  fake_.Bytes("cd");
  EXPECT_EQ(Read(4), "abcd");
  EXPECT_EQ(fake_.getCalls, 5);  // a, b, not ready, c, d
  EXPECT_EQ(stream_->count, 0u);
}

// A zero-length read answers aErrNone before any check for a get operation.
TEST_F(StreamTest, ReadOfNothingCallsNothing) {
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream_, &byte, 0), aErrNone);
  EXPECT_EQ(fake_.getCalls, 0);
  Remake(false, true, true, true);
  EXPECT_EQ(aStream_Read(stream_, &byte, 0), aErrNone);
}

// A null buffer is a parameter error. A stream without get refuses reading with aErrMode.
TEST_F(StreamTest, ReadRefusals) {
  EXPECT_EQ(aStream_Read(stream_, nullptr, 1), aErrParam);
  Remake(false, true, true, true);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream_, &byte, 1), aErrMode);
}

// End of input delivers the bytes already gathered along with aErrEOF. Any other error drops them:
// the buffer stays xxxx and nothing is held. The bytes scripted after the error are still read
// normally.
TEST_F(StreamTest, EndOfInputDeliversWhatCameAndOtherErrorsDropIt) {
  fake_.Bytes("ab");
  fake_.Then(aErrEOF);
  EXPECT_EQ(Read(4, aErrEOF).substr(0, 2), "ab");

  fake_.Bytes("cd");
  fake_.Then(aErrIO);
  fake_.Bytes("ef");
  std::vector<uint8_t> buffer(4, 'x');
  EXPECT_EQ(aStream_Read(stream_, buffer.data(), 4), aErrIO);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xxxx");
  EXPECT_EQ(stream_->count, 0u);
  EXPECT_EQ(Read(2), "ef");
}

// 511 held bytes fit a ring of 512. Asking for 600 of the 511 available still answers not ready.
TEST_F(StreamTest, PushbackOf511BytesFitsTheFirstRing) {
  const std::vector<uint8_t> bytes = Pattern(511, 3);
  fake_.Bytes(bytes);
  fake_.Then(aErrNotReady);
  std::vector<uint8_t> buffer(600);
  EXPECT_EQ(aStream_Read(stream_, buffer.data(), buffer.size()), aErrNotReady);
  EXPECT_EQ(stream_->capacity, 512u);
  EXPECT_EQ(stream_->count, 511u);

  std::vector<uint8_t> again(511);
  EXPECT_EQ(aStream_Read(stream_, again.data(), again.size()), aErrNone);
  EXPECT_EQ(again, bytes);
}

// The 512th held byte makes the ring grow to 1024. The bytes come back in the order they arrived.
TEST_F(StreamTest, PushbackOf512BytesGrowsTheRingInOrder) {
  const std::vector<uint8_t> bytes = Pattern(512, 9);
  fake_.Bytes(bytes);
  fake_.Then(aErrNotReady);
  std::vector<uint8_t> buffer(600);
  EXPECT_EQ(aStream_Read(stream_, buffer.data(), buffer.size()), aErrNotReady);
  EXPECT_EQ(stream_->capacity, 1024u);
  EXPECT_EQ(stream_->count, 512u);

  std::vector<uint8_t> again(512);
  EXPECT_EQ(aStream_Read(stream_, again.data(), again.size()), aErrNone);
  EXPECT_EQ(again, bytes);
}

TEST_F(StreamTest, WrappedRingKeepsOrderAndGrows) {
  // 511 bytes held, 300 taken: the ring's next free place is near its end.
  const std::vector<uint8_t> first = Pattern(511, 1);
  fake_.Bytes(first);
  fake_.Then(aErrNotReady);
  std::vector<uint8_t> big(2000);
  ASSERT_EQ(aStream_Read(stream_, big.data(), big.size()), aErrNotReady);
  std::vector<uint8_t> part(300);
  ASSERT_EQ(aStream_Read(stream_, part.data(), part.size()), aErrNone);
  // Taking 300 of the 511 held bytes moves the head off zero, leaving 211 held.
  ASSERT_GT(stream_->head, 0u);

  // 100 more bytes wrap round the end of the ring.
  const std::vector<uint8_t> second = Pattern(100, 77);
  fake_.Bytes(second);
  fake_.Then(aErrNotReady);
  // 211 held plus 100 new makes 311. The tail now lies before the head, so the held bytes wrap
  // round the ring's end.
  ASSERT_EQ(aStream_Read(stream_, big.data(), big.size()), aErrNotReady);
  EXPECT_EQ(stream_->capacity, 512u);
  EXPECT_EQ(stream_->count, 311u);
  EXPECT_LT(stream_->tail, stream_->head);

  // And 201 more make 512 held bytes: the ring grows, order kept.
  const std::vector<uint8_t> third = Pattern(201, 150);
  fake_.Bytes(third);
  fake_.Then(aErrNotReady);
  // 311 plus 201 makes 512 held, enough to grow to 1024 from a wrapped ring.
  ASSERT_EQ(aStream_Read(stream_, big.data(), big.size()), aErrNotReady);
  EXPECT_EQ(stream_->capacity, 1024u);
  EXPECT_EQ(stream_->count, 512u);

  // The expected order is first[300..511), then second, then third: 211 + 100 + 201 = 512 bytes.
  std::vector<uint8_t> expected(first.begin() + 300, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  std::vector<uint8_t> all(512);
  EXPECT_EQ(aStream_Read(stream_, all.data(), all.size()), aErrNone);
  EXPECT_EQ(all, expected);
}

// The two bytes must be held after the not ready answer. With allocation refused there is no ring
// for them, and the read reports aErrMemory.
TEST_F(StreamTest, FailedPushbackIsReported) {
  fake_.Bytes("ab");
  fake_.Then(aErrNotReady);
  uint8_t buffer[3] = {};
  aErr result = aErrNone;
  {
    MemoryShortage shortage;
    result = aStream_Read(stream_, buffer, 3);
  }
  EXPECT_EQ(result, aErrMemory);
}

// Under a shortage this 100-byte read answers aErrResource before asking get even once.
TEST_F(StreamTest, ReadWithoutWorkMemoryGivesResourceError) {
  fake_.Bytes(Pattern(100, 0));
  std::vector<uint8_t> buffer(100);
  aErr result = aErrNone;
  {
    MemoryShortage shortage;
    result = aStream_Read(stream_, buffer.data(), buffer.size());
  }
  EXPECT_EQ(result, aErrResource);
  EXPECT_EQ(fake_.getCalls, 0);
}

// calls is the expected order of transport calls, one entry per put or write.
struct WriteCase {
  const char* label;
  bool put;
  bool write;
  size_t n;
  std::vector<FakeTransport::Kind> calls;
};

// Put takes a lone byte when both operations exist; two or more bytes go in one write. Without
// write, each byte is put separately. Without put, even one byte is written. Zero bytes call
// nothing. In every case the bytes sent match the data.
TEST_F(StreamTest, WriteChoosesPutOrWrite) {
  using K = FakeTransport::Kind;
  const WriteCase cases[] = {
      {"1 byte with both: put", true, true, 1, {K::Put}},
      {"2 bytes with both: one write", true, true, 2, {K::Write}},
      {"5 bytes with both: one write", true, true, 5, {K::Write}},
      {"3 bytes with put only: 3 puts", true, false, 3, {K::Put, K::Put, K::Put}},
      {"1 byte with write only: write", false, true, 1, {K::Write}},
      {"nothing with both", true, true, 0, {}},
  };
  const uint8_t data[] = {'v', 'w', 'x', 'y', 'z'};
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    Remake(true, c.put, c.write, true);
    EXPECT_EQ(aStream_Write(stream_, data, c.n), aErrNone);
    std::vector<K> kinds;
    for (const auto& o : fake_.outputs) kinds.push_back(o.kind);
    EXPECT_EQ(kinds, c.calls);
    EXPECT_EQ(fake_.Sent(), std::string(data, data + c.n));
  }
}

// The write's error comes back as it is. With put only, the first byte goes out and the second put
// fails, so the write stops and returns aErrWrite with one byte sent. With neither put nor write
// the stream refuses with aErrMode.
TEST_F(StreamTest, WriteErrors) {
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(aStream_Write(stream_, nullptr, 2), aErrParam);

  fake_.writeResult = aErrBusy;
  EXPECT_EQ(aStream_Write(stream_, data, 3), aErrBusy);

  Remake(true, true, false, true);
  fake_.putsBeforeFailure = 1;
  fake_.putFailure = aErrWrite;
  EXPECT_EQ(aStream_Write(stream_, data, 3), aErrWrite);
  EXPECT_EQ(fake_.Sent(), std::string(1, '\1'));

  Remake(true, false, false, true);
  EXPECT_EQ(aStream_Write(stream_, data, 3), aErrMode);
}

// Destroy returns the delete operation's answer and clears the caller's pointer even when that
// answer is an error. Here the stream also holds a pushback ring. Without a delete operation it
// returns aErrNone.
TEST_F(StreamTest, DestroyReturnsDeleteResultAndClearsThePointer) {
  fake_.Bytes("a");
  fake_.Then(aErrNotReady);
  uint8_t buffer[2];
  ASSERT_EQ(aStream_Read(stream_, buffer, 2), aErrNotReady);  // holds a pushback ring

  fake_.deleteResult = aErrIO;
  EXPECT_EQ(aStream_Destroy(&stream_), aErrIO);
  EXPECT_EQ(stream_, nullptr);
  EXPECT_EQ(fake_.deleteCalls, 1);

  stream_ = Make(true, true, true, false);
  EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
  EXPECT_EQ(stream_, nullptr);
}

// A wrong check word is refused with aErrParam, yet the handle is still cleared and delete is not
// called. A null handle address is refused too.
TEST_F(StreamTest, DestroyOfInvalidStreamOnlyClearsThePointer) {
  aStream forged = *stream_;
  forged.check = 0;
  aStream* handle = &forged;
  EXPECT_EQ(aStream_Destroy(&handle), aErrParam);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(fake_.deleteCalls, 0);
  EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
}

TEST_F(StreamTest, WaitForInput) {
  // Without a wait operation the get is its own wait.
  fake_.Bytes("a");
  fake_.Then(aErrNotReady);
  uint8_t buffer[2];
  // Without a wait operation every call here answers aErrNone, before any read, while a byte is
  // held, and even at the third call with the script empty. Wait is never called.
  EXPECT_EQ(aStream_WaitForInput(stream_, 50), aErrNone);
  ASSERT_EQ(aStream_Read(stream_, buffer, 2), aErrNotReady);
  EXPECT_EQ(aStream_WaitForInput(stream_, 50), aErrNone);
  EXPECT_EQ(Read(1), "a");
  EXPECT_EQ(aStream_WaitForInput(stream_, 50), aErrNone);
  EXPECT_EQ(fake_.waitCalls, 0);

  aStream_Destroy(&stream_);
  fake_ = FakeTransport{};
  // Only get and wait are given, so WaitForInput must go to the transport's wait.
  const aStreamOps waiting = {FakeTransport::Get,  nullptr, nullptr, nullptr,
                              FakeTransport::Wait, nullptr, nullptr, nullptr};
  stream_ = aStream_CreateWithOps(&waiting, &fake_);
  ASSERT_NE(stream_, nullptr);
  // The transport's answer comes back as it is, and the timeout is forwarded unchanged.
  EXPECT_EQ(aStream_WaitForInput(stream_, 50), aErrTimeout);
  EXPECT_EQ(fake_.lastWaitMs, 50u);
  fake_.waitResult = aErrConnection;
  EXPECT_EQ(aStream_WaitForInput(stream_, 7), aErrConnection);
  EXPECT_EQ(fake_.waitCalls, 2);

  // Pushed-back bytes are input already.
  fake_.Bytes("a");
  fake_.Then(aErrNotReady);
  ASSERT_EQ(aStream_Read(stream_, buffer, 2), aErrNotReady);
  EXPECT_EQ(aStream_WaitForInput(stream_, 50), aErrNone);
  EXPECT_EQ(fake_.waitCalls, 2);

  // Once they are handed out the transport's wait is asked again.
  fake_.waitResult = aErrNone;
  EXPECT_EQ(Read(1), "a");
  EXPECT_EQ(aStream_WaitForInput(stream_, 50), aErrNone);
  EXPECT_EQ(fake_.waitCalls, 3);
}

// text is null for cases whose buffer is not checked.
struct CStringCase {
  const char* label;
  std::vector<GetStep> input;
  aErr result;
  const char* text;  // expected on success
};

TEST_F(StreamTest, ReadCString) {
  const std::vector<GetStep> ab = {{aErrNone, 'a'}, {aErrNone, 'b'}};
  auto with = [&](std::vector<GetStep> more) {
    std::vector<GetStep> all = ab;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // A zero byte ends the text. End of input after some text still succeeds. End of input before
  // any byte answers aErrEOF. A lone zero gives an empty string. A transport error is passed on.
  const CStringCase cases[] = {
      {"terminated", with({{aErrNone, 0}}), aErrNone, "ab"},
      {"end of input after text", with({{aErrEOF, 0}}), aErrNone, "ab"},
      {"end of input at once", {{aErrEOF, 0}}, aErrEOF, nullptr},
      {"empty text", {{aErrNone, 0}}, aErrNone, ""},
      {"transport error", with({{aErrIO, 0}}), aErrIO, nullptr},
  };
  for (const CStringCase& c : cases) {
    SCOPED_TRACE(c.label);
    Remake(true, true, true, true);
    // Replaces the whole script of the freshly remade fake.
    fake_.script.assign(c.input.begin(), c.input.end());
    char buffer[16];
    // Filled with x so that STREQ fails unless a terminator was written.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(aStream_ReadCString(stream_, buffer, sizeof buffer), c.result);
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text);
    }
  }
}

// Three chars hold two bytes and a terminator. The first read stops when full without taking c.
// The second read gets c and d and consumes the zero.
TEST_F(StreamTest, ReadCStringStopsAtTheBufferAndKeepsTheRest) {
  fake_.Bytes(std::string("abcd\0", 5));
  char buffer[3];
  EXPECT_EQ(aStream_ReadCString(stream_, buffer, sizeof buffer), aErrNone);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(aStream_ReadCString(stream_, buffer, sizeof buffer), aErrNone);
  EXPECT_STREQ(buffer, "cd");
}

// a and b are held after not ready. The next call reads again from them, not from where it
// stopped, and ends with abc.
TEST_F(StreamTest, ReadCStringNotReadyIsReadAgainFromItsStart) {
  fake_.Bytes("ab");
  fake_.Then(aErrNotReady);
  char buffer[8];
  EXPECT_EQ(aStream_ReadCString(stream_, buffer, sizeof buffer), aErrNotReady);
  fake_.Bytes(std::string("c\0", 2));
  EXPECT_EQ(aStream_ReadCString(stream_, buffer, sizeof buffer), aErrNone);
  EXPECT_STREQ(buffer, "abc");
}

// C-string buffers of size 0 or 1 have no room for a byte plus a terminator. A record of maxLength
// 0 is refused as well. None of these touch the buffers or count, and none asks get.
TEST_F(StreamTest, BuffersWithoutRoomAreRefused) {
  fake_.Bytes("abc");
  char text[1] = {'x'};
  uint8_t bytes[1] = {'x'};
  size_t count = 99;
  EXPECT_EQ(aStream_ReadCString(stream_, text, 0), aErrParam);
  EXPECT_EQ(aStream_ReadCString(stream_, text, 1), aErrParam);
  EXPECT_EQ(aStream_ReadCStringRecord(stream_, text, 0, "\n"), aErrParam);
  EXPECT_EQ(aStream_ReadCStringRecord(stream_, text, 1, "\n"), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, bytes, &count, 0, U8("\n"), 1), aErrParam);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(bytes[0], 'x');
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(fake_.getCalls, 0);
}

// Without a delimiter in the first 3 bytes the record ends when full, with aErrNone, and d stays
// unread.
TEST_F(StreamTest, ReadRecordOfMaxLengthLeavesTheRestUnread) {
  fake_.Bytes("abcd");
  uint8_t out[3];
  size_t count = 0;
  EXPECT_EQ(aStream_ReadRecord(stream_, out, &count, 3, U8("\n"), 1), aErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(out, out + 3), "abc");
  EXPECT_EQ(Read(1), "d");
}

// A null output, a null delimiter and a zero-length delimiter are all refused.
TEST_F(StreamTest, ReadRecordRefusals) {
  uint8_t out[4];
  size_t count = 0;
  EXPECT_EQ(aStream_ReadRecord(stream_, nullptr, &count, 4, U8("\n"), 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, out, &count, 4, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream_, out, &count, 4, U8("\n"), 0), aErrParam);
}

// after is everything left for plain reads once the record is taken.
struct RecordCase {
  const char* label;
  std::string input;
  const char* delimiter;
  size_t maxLength;
  aErr result;
  std::string record;
  std::string after;  // what the next read sees
};

TEST_F(StreamTest, ReadRecordWithDelimiters) {
  // For overlapping, after x the match aa breaks on the third a. The first a becomes data, aa
  // stays a partial match, and b completes aab, giving xa. A broken match is kept as data. A full
  // buffer stops before a pending delimiter, leaving it unread. End of input turns a partial
  // delimiter into data.
  const RecordCase cases[] = {
      {"single byte delimiter", "ab\ncd", "\n", 8, aErrNone, "ab", "cd"},
      {"two byte delimiter", "ab\r\ncd", "\r\n", 8, aErrNone, "ab", "cd"},
      {"broken match is data", "a\rb\r\nc", "\r\n", 8, aErrNone, "a\rb", "c"},
      {"overlapping match", "xaaab-", "aab", 8, aErrNone, "xa", "-"},
      {"repeated first byte", "a\r\r\nz", "\r\n", 8, aErrNone, "a\r", "z"},
      {"empty record", "\r\nq", "\r\n", 8, aErrNone, "", "q"},
      {"full while a match is broken", "a\rbc", "\r\n", 2, aErrNone, "a\r", "bc"},
      {"full with a match pending", "ab\r\nc", "\r\n", 2, aErrNone, "ab", "\r\nc"},
      {"end of input inside a match", "ab\r", "\r\n", 8, aErrNone, "ab\r", ""},
      {"end of input with nothing", "", "\r\n", 8, aErrEOF, "", ""},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.label);
    Remake(true, true, true, true);
    fake_.Bytes(c.input);
    // End of input, not not ready, ends the script, so a partial delimiter gets completed as data
    // and the drain loop below ends.
    fake_.whenScriptEnds = aErrEOF;
    // The output is filled with # and count starts at 99, so a record that fails to write them is
    // caught.
    std::vector<uint8_t> out(c.maxLength, '#');
    size_t count = 99;
    EXPECT_EQ(aStream_ReadRecord(stream_, out.data(), &count, c.maxLength, U8(c.delimiter),
                                 strlen(c.delimiter)),
              c.result);
    EXPECT_EQ(count, c.record.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + c.record.size()), c.record);
    // Single-byte reads until any answer other than aErrNone, which also collects bytes the record
    // read held back.
    std::string rest;
    uint8_t byte = 0;
    while (aStream_Read(stream_, &byte, 1) == aErrNone) rest.push_back(static_cast<char>(byte));
    EXPECT_EQ(rest, c.after);
  }
}

// Not ready inside a possible delimiter leaves count untouched and holds a, b and the carriage
// return. The next call reads them again, completes the delimiter with the newline, and gives ab.
TEST_F(StreamTest, ReadRecordNotReadyKeepsAPartialDelimiter) {
  fake_.Bytes("ab\r");
  fake_.Then(aErrNotReady);
  uint8_t out[8];
  size_t count = 99;
  EXPECT_EQ(aStream_ReadRecord(stream_, out, &count, 8, U8("\r\n"), 2), aErrNotReady);
  EXPECT_EQ(count, 99u);
  fake_.Bytes("\nz");
  EXPECT_EQ(aStream_ReadRecord(stream_, out, &count, 8, U8("\r\n"), 2), aErrNone);
  EXPECT_EQ(std::string(out, out + count), "ab");
  EXPECT_EQ(Read(1), "z");
}

// Data and delimiter go to the transport as two separate outputs, data first.
TEST_F(StreamTest, WriteRecordSendsDataThenDelimiter) {
  EXPECT_EQ(aStream_WriteRecord(stream_, U8("abc"), 3, U8("\r\n"), 2), aErrNone);
  ASSERT_EQ(fake_.outputs.size(), 2u);
  EXPECT_EQ(fake_.Sent(), "abc\r\n");

  EXPECT_EQ(aStream_WriteRecord(stream_, nullptr, 3, U8("\n"), 1), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(stream_, U8("abc"), 3, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(stream_, U8("abc"), 3, U8("\n"), 0), aErrParam);

  // The data's error ends the record before its delimiter.
  fake_.outputs.clear();
  fake_.writeResult = aErrBusy;
  EXPECT_EQ(aStream_WriteRecord(stream_, U8("abc"), 3, U8("\r\n"), 2), aErrBusy);
  EXPECT_EQ(fake_.outputs.size(), 1u);
}

// Each string is followed by exactly one zero byte. An empty string sends only the zero.
TEST_F(StreamTest, WriteCStringEndsWithOneZeroByte) {
  EXPECT_EQ(aStream_WriteCString(stream_, "ab"), aErrNone);
  EXPECT_EQ(aStream_WriteCString(stream_, ""), aErrNone);
  EXPECT_EQ(fake_.Sent(), std::string("ab\0\0", 4));
  EXPECT_EQ(aStream_WriteCString(stream_, nullptr), aErrParam);
}

TEST_F(StreamTest, CStringRecordsReadBackAsWritten) {
  ASSERT_EQ(aStream_WriteCStringRecord(stream_, "one", "\r\n"), aErrNone);
  ASSERT_EQ(aStream_WriteCStringRecord(stream_, "two", "\r\n"), aErrNone);
  EXPECT_EQ(fake_.Sent(), "one\r\ntwo\r\n");
  EXPECT_EQ(aStream_WriteCStringRecord(stream_, nullptr, "\n"), aErrParam);
  EXPECT_EQ(aStream_WriteCStringRecord(stream_, "x", nullptr), aErrParam);

  // What was written is scripted back as input, so both records must read back unchanged.
  fake_.Bytes(fake_.Sent());
  char buffer[8];
  EXPECT_EQ(aStream_ReadCStringRecord(stream_, buffer, sizeof buffer, "\r\n"), aErrNone);
  EXPECT_STREQ(buffer, "one");
  EXPECT_EQ(aStream_ReadCStringRecord(stream_, buffer, sizeof buffer, "\r\n"), aErrNone);
  EXPECT_STREQ(buffer, "two");
  // A null or empty delimiter is refused.
  EXPECT_EQ(aStream_ReadCStringRecord(stream_, buffer, sizeof buffer, nullptr), aErrParam);
  EXPECT_EQ(aStream_ReadCStringRecord(stream_, buffer, sizeof buffer, ""), aErrParam);
}

// Source script: a, b, not ready, c, d, end of input. The read of 3 holds ab and uses up the not
// ready step. Flush sends the held ab, then c and d from get, and end of input finishes it with
// aErrNone. The sink has only put, so there are 4 puts.
TEST_F(StreamTest, FlushCopiesHeldBytesThenTheRestUntilEndOfInput) {
  fake_.Bytes("ab");
  fake_.Then(aErrNotReady);
  fake_.Bytes("cd");
  fake_.Then(aErrEOF);
  uint8_t buffer[3];
  ASSERT_EQ(aStream_Read(stream_, buffer, 3), aErrNotReady);  // "ab" held

  FakeTransport sink;
  aStream* to = aStream_Create(nullptr, FakeTransport::Put, nullptr, nullptr, &sink);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(aStream_Flush(stream_, to), aErrNone);
  EXPECT_EQ(sink.Sent(), "abcd");
  EXPECT_EQ(sink.PutCount(), 4u);

  // The destination's failure ends the copy with its code.
  fake_.Bytes("efg");
  // e becomes the fifth put and succeeds. The put of f fails, ending the copy with that code
  // before g.
  sink.putsBeforeFailure = 5;
  sink.putFailure = aErrWrite;
  EXPECT_EQ(aStream_Flush(stream_, to), aErrWrite);
  EXPECT_EQ(sink.Sent(), "abcde");
  aStream_Destroy(&to);
}

// The destination needs put, and write alone is refused. The source needs get. Both failures
// answer aErrMode.
TEST_F(StreamTest, FlushNeedsGetAndPut) {
  FakeTransport other;
  aStream* writeOnly = aStream_Create(nullptr, nullptr, FakeTransport::Write, nullptr, &other);
  aStream* putOnly = aStream_Create(nullptr, FakeTransport::Put, nullptr, nullptr, &other);
  ASSERT_NE(writeOnly, nullptr);
  ASSERT_NE(putOnly, nullptr);
  EXPECT_EQ(aStream_Flush(stream_, writeOnly), aErrMode);
  EXPECT_EQ(aStream_Flush(putOnly, stream_), aErrMode);
  aStream_Destroy(&writeOnly);
  aStream_Destroy(&putOnly);
}

// File streams in a temporary directory of their own.
class FileStreamTest : public ::testing::Test {
 protected:
  // Every test gets its own directory, so file names can repeat across tests.
  void SetUp() override { dir_ = tmp_.path(); }
  TempDir tmp_;  // removed with everything in it
  // Joins the name to the test's directory with a slash.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Reads the whole file in binary, so zero bytes survive.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string dir_;
};

// The embedded zero is read like any other byte, the next read answers aErrEOF, and an input
// stream refuses writing with aErrMode.
TEST_F(FileStreamTest, InputReadsTheFileThenEndOfInput) {
  const std::string path = Path("in");
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is opened.
  std::ofstream(path, std::ios::binary) << std::string("xy\0z", 4);
  aStream* in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
  uint8_t bytes[4] = {};
  EXPECT_EQ(aStream_Read(in, bytes, 4), aErrNone);
  EXPECT_EQ(std::string(bytes, bytes + 4), std::string("xy\0z", 4));
  EXPECT_EQ(aStream_Read(in, bytes, 1), aErrEOF);
  EXPECT_EQ(aStream_Write(in, bytes, 1), aErrMode);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

// A 1-byte write, a 3-byte write and a C string with its zero all land in the file, and an output
// stream refuses reading. The file is read only after Destroy.
TEST_F(FileStreamTest, OutputWritesWithPutAndWrite) {
  const std::string path = Path("out");
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
  EXPECT_EQ(aStream_Write(out, U8("a"), 1), aErrNone);
  EXPECT_EQ(aStream_Write(out, U8("bcd"), 3), aErrNone);
  EXPECT_EQ(aStream_WriteCString(out, "ef"), aErrNone);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(out, &byte, 1), aErrMode);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);
  EXPECT_EQ(Slurp(path), std::string("abcdef\0", 7));
}

TEST_F(FileStreamTest, FlushCopiesOneFileIntoAnother) {
  const std::string from = Path("from");
  const std::string to = Path("to");
  std::string content;
  // i * 13 truncated to a char goes through every byte value, including zero, across 3000 bytes,
  // more than the ring sizes seen above.
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i * 13));
  std::ofstream(from, std::ios::binary) << content;
  aStream* in = nullptr;
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(from.c_str(), &in), aErrNone);
  ASSERT_EQ(aStream_CreateFileOutput(to.c_str(), &out), aErrNone);
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);
  aStream_Destroy(&in);
  aStream_Destroy(&out);
  EXPECT_EQ(Slurp(to), content);
}

// Each failure answers aErrResource and leaves the output pointer at the sentinel. Those failures
// are an output path in a missing directory, a missing input file, a null path and a null output
// pointer.
TEST_F(FileStreamTest, CreationFailuresGiveResourceErrorAndLeaveOut) {
  aStream sentinel{};
  aStream* out = &sentinel;
  const std::string missing = Path("no/such/dir/file");
  EXPECT_EQ(aStream_CreateFileOutput(missing.c_str(), &out), aErrResource);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(aStream_CreateFileInput(Path("missing").c_str(), &out), aErrResource);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &out), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput(Path("x").c_str(), nullptr), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(Path("x").c_str(), nullptr), aErrResource);
  EXPECT_EQ(out, &sentinel);
}

}  // namespace
