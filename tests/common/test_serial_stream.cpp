// Serial-port streams on a pseudo-terminal: the raw stream's settings, bytes and waits, and
// the COBS-framed stream's frames as they appear on the wire. The test holds the master side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aCobs.h"
#include "aSerialStream.h"
#include "aStream.h"
#include "support.h"

namespace {
// When not 0, every flock of this program fails with this error, as on a system whose locks
// cannot be taken for another reason than a holder.
std::atomic<int> gFailingLockError{0};
}  // namespace

// Stands in for the C library's flock in this test program.
extern "C" int flock(int fd, int operation) noexcept {
  // When a test sets gFailingLockError, every lock attempt fails at once with that errno and no
  // lock is taken; otherwise the lock is made through the raw system call, because calling flock
  // here would call this override again.
  const int failing = gFailingLockError.load();
  if (failing != 0) {
    errno = failing;
    return -1;
  }
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

namespace {

using Bytes = std::vector<uint8_t>;

// 5000 ms is far longer than a working pseudo-terminal needs, so a wait of this length ends early
// in a passing run and runs out only when the bytes never come.
constexpr int kIoTimeoutMs = 5000;     // ms to wait for bytes that are expected
constexpr int kQuietMs = 100;          // ms of silence taken as "nothing was sent"
constexpr uint32_t kShortWaitMs = 20;  // ms for a wait that is to find nothing
constexpr int kWriterDelayMs = 100;    // ms before a helper thread writes to the master
constexpr uint32_t kDefaultBaud = 6;   // speed index of 115200 baud

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Owns a stream for the length of a test.
struct StreamHolder {
  // Stays null until a create call fills it, so a fixture whose test never opened a stream
  // destroys nothing.
  aStream* stream = nullptr;
  StreamHolder() = default;
  ~StreamHolder() {
    if (stream != nullptr) aStream_Destroy(&stream);
  }
  // Copying is deleted so that two holders never destroy the same stream.
  StreamHolder(const StreamHolder&) = delete;
  StreamHolder& operator=(const StreamHolder&) = delete;
};

// The frame a packet travels as: COBS(packet + CRC) and a zero byte.
Bytes FrameOf(const Bytes& packet) {
  // The CRC covers only the packet bytes and is appended before encoding, so it is encoded with
  // them.
  Bytes body = packet;
  body.push_back(crc8_create(packet.data(), packet.size()));
  // COBS adds one overhead byte to a body under 254 bytes, so two spare bytes are enough; the
  // vector is then cut to the length cobs_encode returns.
  Bytes frame(body.size() + 2);
  frame.resize(cobs_encode(body.data(), body.size(), frame.data()));
  frame.push_back(0);
  return frame;
}

// Reads one packet from a framed stream, waiting for input as needed; counts the frames
// reported bad on the way. Empty bytes when no packet came in time.
struct Received {
  Bytes packet;
  int badFrames = 0;
};
// Reads one byte at a time until the deadline. Bad frames are counted and reading goes on, an
// empty port waits up to kQuietMs, and any other error ends the read.
Received ReadPacket(aStream* stream) {
  Received received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    uint8_t byte = 0;
    const aErr err = aStream_Read(stream, &byte, 1);
    if (err == aErrNone) {
      received.packet.push_back(byte);
      // Byte 1 of a packet is its data length after the two header bytes, so {0x06, 0x01, 0x77} is
      // complete at 1 + 2 = 3 bytes.
      if (received.packet.size() >= 2 && received.packet.size() == received.packet[1] + 2u) break;
    } else if (err == aErrPacket) {
      ++received.badFrames;
    } else if (err == aErrNotReady) {
      aStream_WaitForInput(stream, kQuietMs);
    } else {
      ADD_FAILURE() << "read error " << int(err);
      break;
    }
  }
  return received;
}

class SerialTest : public ::testing::Test {
 protected:
  // The slave starts in its default (line-edited) settings, unlike what the stream applies.
  void OpenRaw(uint32_t baud = kDefaultBaud) {
    // The data-bit and stop-bit modes 0 are the defaults; TwoStopBits shows that stop-bit mode 1
    // sets CSTOPB.
    ASSERT_EQ(aStream_CreateSerial(pty_.slaveName().c_str(), baud, false, 0, 0, &holder_.stream),
              aErrNone);
  }
  void OpenFramed() {
    ASSERT_EQ(aStream_CreateSerial_Packetized(pty_.slaveName().c_str(), kDefaultBaud, false, 0, 0,
                                              &holder_.stream),
              aErrNone);
  }
  aStream* stream() { return holder_.stream; }

  PtyPair pty_;
  StreamHolder holder_;
};

TEST_F(SerialTest, RawSettingsAppliedAndRestored) {
  // Taken before the open so that the settings after Destroy can be compared with the slave's own.
  const termios before = TerminalSettingsOf(pty_.slave());
  OpenRaw();
  const termios applied = TerminalSettingsOf(pty_.slave());
  // Only IGNBRK is left in the input flags, so no CR/NL translation or XON/XOFF handling alters
  // received bytes.
  EXPECT_EQ(applied.c_iflag, tcflag_t(IGNBRK));
  EXPECT_EQ(applied.c_oflag, 0u);
  EXPECT_EQ(applied.c_lflag, 0u);
  EXPECT_EQ(applied.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
  EXPECT_EQ(applied.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(applied.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // With VMIN and VTIME both 0, a read returns at once with whatever is there, which is why an
  // empty port reads as not ready rather than blocking.
  EXPECT_EQ(applied.c_cc[VMIN], 0);
  EXPECT_EQ(applied.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetospeed(&applied), speed_t(B115200));
  EXPECT_EQ(cfgetispeed(&applied), speed_t(B115200));

  // The settings must be back in place once Destroy has returned, not only when the holder goes
  // away.
  ASSERT_EQ(aStream_Destroy(&holder_.stream), aErrNone);
  ExpectSameTerminalSettings(TerminalSettingsOf(pty_.slave()), before);
}

TEST_F(SerialTest, FramedStreamRestoresSettingsToo) {
  const termios before = TerminalSettingsOf(pty_.slave());
  OpenFramed();
  EXPECT_EQ(TerminalSettingsOf(pty_.slave()).c_lflag, 0u);
  ASSERT_EQ(aStream_Destroy(&holder_.stream), aErrNone);
  ExpectSameTerminalSettings(TerminalSettingsOf(pty_.slave()), before);
}

TEST_F(SerialTest, SpeedIndexes) {
  // Indexed by the speed index, so index 6 (kDefaultBaud) is B115200. The table needs an entry for
  // every index up to aSERIAL_MAXBAUDINDEX, or speeds[index] reads past its end.
  const speed_t speeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  for (uint32_t index = 0; index <= aSERIAL_MAXBAUDINDEX; ++index) {
    SCOPED_TRACE(testing::Message() << "index " << index);
    // A holder per pass: each stream is destroyed at the end of its pass, before the next index
    // opens the same slave.
    StreamHolder holder;
    ASSERT_EQ(aStream_CreateSerial(pty_.slaveName().c_str(), index, false, 0, 0, &holder.stream),
              aErrNone);
    const termios applied = TerminalSettingsOf(pty_.slave());
    EXPECT_EQ(cfgetospeed(&applied), speeds[index]);
    EXPECT_EQ(cfgetispeed(&applied), speeds[index]);
  }
}

TEST_F(SerialTest, TwoStopBits) {
  StreamHolder holder;
  ASSERT_EQ(
      aStream_CreateSerial(pty_.slaveName().c_str(), kDefaultBaud, false, 0, 1, &holder.stream),
      aErrNone);
  EXPECT_NE(TerminalSettingsOf(pty_.slave()).c_cflag & CSTOPB, 0u);
}

TEST_F(SerialTest, RefusedArguments) {
  const std::string path = pty_.slaveName();
  // A path of over 5000 characters is refused with aErrResource like the other bad arguments, not
  // reported as not found.
  const std::string longPath = "/dev/" + std::string(5000, 'a');
  struct Row {
    const char* what;
    const char* path;
    uint32_t baud;
    uint32_t dataBits;
    uint32_t stopBits;
    bool nullOut;
  };
  const Row rows[] = {
      {"null path", nullptr, kDefaultBaud, 0, 0, false},
      {"null out", path.c_str(), kDefaultBaud, 0, 0, true},
      {"speed index 8", path.c_str(), 8, 0, 0, false},
      {"speed index far out", path.c_str(), 0xFFFFFFFF, 0, 0, false},
      {"data-bit mode 2", path.c_str(), kDefaultBaud, 2, 0, false},
      {"stop-bit mode 2", path.c_str(), kDefaultBaud, 0, 2, false},
      {"path too long", longPath.c_str(), kDefaultBaud, 0, 0, false},
  };
  using Create = aErr (*)(const char*, uint32_t, bool, uint32_t, uint32_t, aStream**);
  // Both create functions take the same arguments and must refuse the same rows.
  for (Create create : {Create(aStream_CreateSerial), Create(aStream_CreateSerial_Packetized)}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      // A non-null address that is no stream: if a refused call wrote anything to out, the check
      // below finds it changed.
      aStream* sentinel = reinterpret_cast<aStream*>(&pty_);
      aStream* out = sentinel;
      EXPECT_EQ(create(row.path, row.baud, false, row.dataBits, row.stopBits,
                       row.nullOut ? nullptr : &out),
                aErrResource);
      EXPECT_EQ(out, sentinel);
    }
  }
}

TEST_F(SerialTest, PortsThatCannotBeOpened) {
  TempDir dir;
  // A regular file can be opened but is no terminal, so its refusal comes with aErrIO rather than
  // aErrNotFound.
  const std::string plainFile = dir.file("not-a-tty");
  std::ofstream(plainFile) << "x";
  struct Row {
    const char* what;
    std::string path;
    aErr expected;
  };
  const Row rows[] = {
      {"missing", dir.file("missing"), aErrNotFound},
      {"not a terminal", plainFile, aErrIO},
  };
  using Create = aErr (*)(const char*, uint32_t, bool, uint32_t, uint32_t, aStream**);
  for (Create create : {Create(aStream_CreateSerial), Create(aStream_CreateSerial_Packetized)}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      aStream* out = nullptr;
      EXPECT_EQ(create(row.path.c_str(), kDefaultBaud, false, 0, 0, &out), row.expected);
      EXPECT_EQ(out, nullptr);
    }
  }
}

// A port whose lock fails for another reason than a holder is used without it.
TEST_F(SerialTest, APortWhoseLockCannotBeTakenIsUsedWithoutIt) {
  // Byte 1 is the data length, here 0, so this is a valid empty packet for the framed stream; the
  // raw stream writes the same two bytes unchanged.
  const Bytes packet = {0x04, 0x00};
  using Create = aErr (*)(const char*, uint32_t, bool, uint32_t, uint32_t, aStream**);
  struct Row {
    Create create;
    Bytes wire;  // what the packet's write puts on the line
  };
  const Row rows[] = {{aStream_CreateSerial, packet},
                      {aStream_CreateSerial_Packetized, FrameOf(packet)}};
  // Neither error means that another holder has the lock, and in both cases the port is opened and
  // used anyway.
  for (int error : {ENOLCK, EINVAL}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(strerror(error));
      StreamHolder holder;
      // The failure is switched on only around the create and cleared before any assertion, so a
      // failed assertion cannot leave later locks failing.
      gFailingLockError = error;
      const aErr created =
          row.create(pty_.slaveName().c_str(), kDefaultBaud, false, 0, 0, &holder.stream);
      gFailingLockError = 0;
      ASSERT_EQ(created, aErrNone);
      EXPECT_EQ(TerminalSettingsOf(pty_.slave()).c_lflag, 0u);
      ASSERT_EQ(aStream_Write(holder.stream, packet.data(), packet.size()), aErrNone);
      EXPECT_EQ(AsBytes(pty_.read(row.wire.size(), kIoTimeoutMs)), row.wire);
    }
  }
}

// All 256 byte values, control characters and zero among them, must pass both ways unchanged under
// the raw settings.
TEST_F(SerialTest, EveryByteValueBothWays) {
  OpenRaw();
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);

  ASSERT_EQ(aStream_Write(stream(), all.data(), all.size()), aErrNone);
  EXPECT_EQ(pty_.read(all.size(), kIoTimeoutMs), AsString(all));

  ASSERT_TRUE(pty_.write(AsString(all)));
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  while (got.size() < all.size() && std::chrono::steady_clock::now() < deadline) {
    uint8_t byte = 0;
    const aErr err = aStream_Read(stream(), &byte, 1);
    if (err == aErrNone) {
      got.push_back(byte);
    } else {
      // Only "not ready" is allowed between bytes; any other error ends the test.
      ASSERT_EQ(err, aErrNotReady);
      aStream_WaitForInput(stream(), kQuietMs);
    }
  }
  EXPECT_EQ(got, all);
}

TEST_F(SerialTest, SingleBytePut) {
  OpenRaw();
  const uint8_t byte = 0x5A;
  ASSERT_EQ(aStream_Write(stream(), &byte, 1), aErrNone);
  EXPECT_EQ(pty_.read(1, kIoTimeoutMs), "\x5A");
}

TEST_F(SerialTest, GetOnEmptyPortIsNotReady) {
  OpenRaw();
  uint8_t byte = 0;
  // A second empty read gives the same answer, so an empty read leaves no error state behind.
  EXPECT_EQ(aStream_Read(stream(), &byte, 1), aErrNotReady);
  EXPECT_EQ(aStream_Read(stream(), &byte, 1), aErrNotReady);
}

TEST_F(SerialTest, WaitWakesWhenTheMasterWrites) {
  OpenRaw();
  // Nothing has been written yet, so this short wait must run out before the writer thread starts.
  EXPECT_EQ(aStream_WaitForInput(stream(), kShortWaitMs), aErrTimeout);

  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWriterDelayMs));
    pty_.write("Q");
  });
  const aErr waited = aStream_WaitForInput(stream(), kIoTimeoutMs);
  // Joined before the assertion so that the thread never outlives a test that returns early.
  writer.join();
  ASSERT_EQ(waited, aErrNone);
  uint8_t byte = 0;
  ASSERT_EQ(aStream_Read(stream(), &byte, 1), aErrNone);
  EXPECT_EQ(byte, 'Q');
}

TEST(SerialHangUp, WaitReportsAClosedMaster) {
  using Create = aErr (*)(const char*, uint32_t, bool, uint32_t, uint32_t, aStream**);
  for (Create create : {Create(aStream_CreateSerial), Create(aStream_CreateSerial_Packetized)}) {
    PtyPair pty;
    StreamHolder holder;
    ASSERT_EQ(create(pty.slaveName().c_str(), kDefaultBaud, false, 0, 0, &holder.stream), aErrNone);
    // Closing the master hangs up the slave, which the wait has to report as an error rather than
    // a time-out.
    pty.closeMaster();
    EXPECT_EQ(aStream_WaitForInput(holder.stream, kIoTimeoutMs), aErrIO);
  }
}

// A hung-up port reads as 0 bytes, like an idle one; the read still reports it gone.
TEST(SerialHangUp, ReadReportsAClosedMaster) {
  using Create = aErr (*)(const char*, uint32_t, bool, uint32_t, uint32_t, aStream**);
  const struct {
    Create create;
    aErr expected;
  } rows[] = {{aStream_CreateSerial, aErrIO}, {aStream_CreateSerial_Packetized, aErrConnection}};
  for (const auto& row : rows) {
    PtyPair pty;
    StreamHolder holder;
    ASSERT_EQ(row.create(pty.slaveName().c_str(), kDefaultBaud, false, 0, 0, &holder.stream),
              aErrNone);
    uint8_t byte = 0;
    // Read before the close, so the error that follows comes from the hang-up and not from an
    // empty port.
    ASSERT_EQ(aStream_Read(holder.stream, &byte, 1), aErrNotReady);
    pty.closeMaster();
    EXPECT_EQ(aStream_Read(holder.stream, &byte, 1), row.expected);
  }
}

// Bytes the stream took from the port before the far end hung up are all handed out before the
// hang-up is reported.
TEST(SerialHangUp, BytesReadBeforeAHangUpComeFirst) {
  using Create = aErr (*)(const char*, uint32_t, bool, uint32_t, uint32_t, aStream**);
  const struct {
    Create create;
    Bytes sent;      // what the master writes
    Bytes expected;  // what the stream hands out
    aErr after;      // what follows
  } rows[] = {
      {aStream_CreateSerial, AsBytes("hello"), AsBytes("hello"), aErrIO},
      {aStream_CreateSerial_Packetized,
       FrameOf({0x02, 0x03, 0x0A, 0x0B, 0x0C}),
       {0x02, 0x03, 0x0A, 0x0B, 0x0C},
       aErrConnection},
  };
  for (const auto& row : rows) {
    PtyPair pty;
    StreamHolder holder;
    ASSERT_EQ(row.create(pty.slaveName().c_str(), kDefaultBaud, false, 0, 0, &holder.stream),
              aErrNone);
    ASSERT_TRUE(pty.write(AsString(row.sent)));
    ASSERT_EQ(aStream_WaitForInput(holder.stream, kIoTimeoutMs), aErrNone);
    uint8_t first = 0;
    ASSERT_EQ(aStream_Read(holder.stream, &first, 1), aErrNone);  // the rest is held
    pty.closeMaster();
    Bytes got{first};
    uint8_t byte = 0;
    aErr read = aErrNone;
    while ((read = aStream_Read(holder.stream, &byte, 1)) == aErrNone) got.push_back(byte);
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(read, row.after);
  }
}

// A wait without a time-out ends on a wake, on the raw port and through the framing.
TEST_F(SerialTest, AWakeEndsAWaitWithoutTimeOut) {
  using Create = aErr (*)(const char*, uint32_t, bool, uint32_t, uint32_t, aStream**);
  for (Create create : {Create(aStream_CreateSerial), Create(aStream_CreateSerial_Packetized)}) {
    PtyPair pty;
    StreamHolder holder;
    ASSERT_EQ(create(pty.slaveName().c_str(), kDefaultBaud, false, 0, 0, &holder.stream), aErrNone);
    // The wake must be supported on both kinds of stream before it is tested.
    ASSERT_TRUE(aStream_CanWake(holder.stream));
    auto waiting = std::async(std::launch::async, [&holder] {
      return aStream_WaitForInput(holder.stream, aSTREAM_WAIT_FOREVER);
    });
    // May run before the waiting thread has entered its wait; the wait must still end.
    ASSERT_EQ(aStream_Wake(holder.stream), aErrNone);
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kIoTimeoutMs)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), aErrNone);
    // The wake is spent by the wait it ended: a later wait with nothing sent times out.
    EXPECT_EQ(aStream_WaitForInput(holder.stream, kShortWaitMs), aErrTimeout);
  }
}

TEST_F(SerialTest, LargeWriteIsCompletedWhileTheMasterReadsSlowly) {
  OpenRaw();
  // Far more than the terminal buffers, so the write meets a full port many times.
  Bytes data(256 * 1024);
  // The i / 256 term makes each 256-byte block differ from the one before, so a block repeated or
  // lost would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::string received;
  // The reader gets four times the usual time because the whole 256 KiB goes through the
  // pseudo-terminal while the write keeps meeting a full port.
  std::thread reader([&] { received = pty_.read(data.size(), kIoTimeoutMs * 4); });
  const aErr written = aStream_Write(stream(), data.data(), data.size());
  reader.join();
  EXPECT_EQ(written, aErrNone);
  EXPECT_EQ(received.size(), data.size());
  // A plain comparison keeps a failure from printing both 256 KiB strings.
  EXPECT_TRUE(received == AsString(data));
}

TEST_F(SerialTest, WriteGivesUpWhenNothingIsTaken) {
  OpenRaw();
  // Nobody reads the master: the port fills and stays full.
  Bytes data(4 * 1024 * 1024, 0x41);
  EXPECT_EQ(aStream_Write(stream(), data.data(), data.size()), aErrTimeout);
}

// Puts standard input back after a test that took descriptor 0 away.
struct StdinGuard {
  // If dup fails, saved is -1, which the test checks before it closes descriptor 0.
  int saved = dup(STDIN_FILENO);
  ~StdinGuard() {
    dup2(saved, STDIN_FILENO);
    close(saved);
  }
};

TEST_F(SerialTest, DescriptorZeroIsAPort) {
  StdinGuard guard;
  ASSERT_GE(guard.saved, 0);
  const termios before = TerminalSettingsOf(pty_.slave());
  // With descriptor 0 free, the stream's open gets descriptor 0, since open returns the lowest
  // free descriptor.
  close(STDIN_FILENO);
  OpenRaw();  // takes the lowest free descriptor
  ASSERT_TRUE(isatty(STDIN_FILENO));
  EXPECT_EQ(TerminalSettingsOf(pty_.slave()).c_lflag, 0u);

  ASSERT_EQ(aStream_Write(stream(), reinterpret_cast<const uint8_t*>("ok"), 2), aErrNone);
  EXPECT_EQ(pty_.read(2, kIoTimeoutMs), "ok");
  ASSERT_TRUE(pty_.write("z"));
  ASSERT_EQ(aStream_WaitForInput(stream(), kIoTimeoutMs), aErrNone);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream(), &byte, 1), aErrNone);
  EXPECT_EQ(byte, 'z');

  ASSERT_EQ(aStream_Destroy(&holder_.stream), aErrNone);
  // Descriptor 0 is closed by Destroy like any other port descriptor; the guard puts standard
  // input back afterwards.
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1);  // closed
  ExpectSameTerminalSettings(TerminalSettingsOf(pty_.slave()), before);
}

// ---------------------------------------------------------------------------------------------
// Framed stream on the wire
// ---------------------------------------------------------------------------------------------

TEST_F(SerialTest, FramedEmptyPacketOnTheWire) {
  OpenFramed();
  const Bytes packet = {0x04, 0x00};
  ASSERT_EQ(aStream_Write(stream(), packet.data(), packet.size()), aErrNone);
  // The 2-byte packet plus its CRC is 3 bytes, COBS adds one code byte and the zero ends the
  // frame: 5 bytes.
  EXPECT_EQ(pty_.read(5, kIoTimeoutMs), AsString({0x02, 0x04, 0x02, 0x3B, 0x00}));
}

TEST_F(SerialTest, FramedEveryPacketLengthRoundTrips) {
  OpenFramed();
  // Lengths 0 to 28, the longest the framed writer takes. The data bytes wrap past 0xFF, so i = 6
  // gives 0x02.
  for (uint8_t length = 0; length <= 28; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << int(length));
    Bytes packet = {0x0A, length};
    for (uint8_t i = 0; i < length; ++i) packet.push_back(static_cast<uint8_t>(0xF0 + i * 3));

    ASSERT_EQ(aStream_Write(stream(), packet.data(), packet.size()), aErrNone);
    // 2 header bytes + length + 1 CRC byte + 1 COBS code byte + 1 terminating zero = length + 5.
    const Bytes frame = AsBytes(pty_.read(length + 5u, kIoTimeoutMs));
    ASSERT_EQ(frame.size(), length + 5u);
    EXPECT_EQ(frame, FrameOf(packet));

    // The same frame is written back through the master, so the stream's reader must decode what
    // its writer produced.
    ASSERT_TRUE(pty_.write(AsString(frame)));
    const Received received = ReadPacket(stream());
    EXPECT_EQ(received.packet, packet);
    EXPECT_EQ(received.badFrames, 0);
  }
}

TEST_F(SerialTest, FramedLongestPacketIsOneFrameOf33Bytes) {
  OpenFramed();
  Bytes packet = {0x0C, 28};
  for (uint8_t i = 1; i <= 28; ++i) packet.push_back(i);
  ASSERT_EQ(aStream_Write(stream(), packet.data(), packet.size()), aErrNone);
  const std::string frame = pty_.read(64, kQuietMs * 5);
  // 30 packet bytes + 1 CRC = 31, + 1 code byte = 32, + the zero = 33: still one frame, with its
  // only zero at the end.
  ASSERT_EQ(frame.size(), 33u);
  EXPECT_EQ(frame.back(), '\0');
  EXPECT_EQ(frame.find('\0'), 32u);

  ASSERT_TRUE(pty_.write(frame));
  const Received received = ReadPacket(stream());
  EXPECT_EQ(received.packet.size(), 30u);
  EXPECT_EQ(received.packet, packet);
}

TEST_F(SerialTest, FramedReceiveSkipsEmptyAndBadFrames) {
  OpenFramed();
  const Bytes good = {0x04, 0x02, 0x12, 0x34};
  Bytes badCrc = FrameOf(good);
  // The last encoded byte before the zero is changed to 0x01 or 0x02, whichever differs, and is
  // never zero, so the frame keeps its bounds but fails its check.
  badCrc[badCrc.size() - 2] = static_cast<uint8_t>(badCrc[badCrc.size() - 2] == 0x01 ? 0x02 : 0x01);
  Bytes longest = {0x04, 28};
  for (uint8_t i = 0; i < 28; ++i) longest.push_back(static_cast<uint8_t>(0x21 + i));
  Bytes overlong = FrameOf(longest);
  // Each added 0x01 code byte decodes to one more zero byte, making the decoded frame longer than
  // the 31 bytes of the longest packet with its CRC.
  overlong.insert(overlong.end() - 1, {0x01, 0x01});  // two more code bytes before the zero

  struct Row {
    const char* what;
    Bytes before;
    int badFrames;
  };
  // Two zero bytes in a row form empty frames, which are skipped without counting as bad; each row
  // is followed by a good frame that must still come through.
  const Row rows[] = {
      {"two zero bytes", {0x00, 0x00}, 0},
      {"wrong CRC", badCrc, 1},
      {"over-long frame", overlong, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes wire = row.before;
    const Bytes frame = FrameOf(good);
    wire.insert(wire.end(), frame.begin(), frame.end());
    ASSERT_TRUE(pty_.write(AsString(wire)));
    const Received received = ReadPacket(stream());
    EXPECT_EQ(received.badFrames, row.badFrames);
    EXPECT_EQ(received.packet, good);
  }
}

TEST_F(SerialTest, FramedWriterRecoversFromARefusedByte) {
  OpenFramed();
  const Bytes bad = {0x04, 29};
  // A data length of 29 is over the 28 allowed, so the write is refused before any byte reaches
  // the port.
  EXPECT_EQ(aStream_Write(stream(), bad.data(), bad.size()), aErrPacket);
  EXPECT_EQ(pty_.read(1, kQuietMs), "");

  const Bytes good = {0x06, 0x01, 0x77};
  ASSERT_EQ(aStream_Write(stream(), good.data(), good.size()), aErrNone);
  // Exactly one frame of the good packet must follow, with no remnant of the refused write ahead
  // of it.
  EXPECT_EQ(AsBytes(pty_.read(64, kQuietMs * 5)), FrameOf(good));
}

TEST_F(SerialTest, FramedWaitWakesOnAFrame) {
  OpenFramed();
  // The same start as the raw case: the wait must find nothing before the writer thread sends a
  // frame.
  EXPECT_EQ(aStream_WaitForInput(stream(), kShortWaitMs), aErrTimeout);
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWriterDelayMs));
    pty_.write(AsString(FrameOf({0x04, 0x00})));
  });
  const aErr waited = aStream_WaitForInput(stream(), kIoTimeoutMs);
  writer.join();
  EXPECT_EQ(waited, aErrNone);
  // The packet read after the wake is the whole one the frame carried.
  EXPECT_EQ(ReadPacket(stream()).packet, (Bytes{0x04, 0x00}));
}

}  // namespace
