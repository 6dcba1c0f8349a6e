// Every open of a serial port takes an exclusive lock on it: the module link's stream, a raw
// stream, a serial link, the LPC client's connect and the i.MX client's serial transport. A port
// that another open file description holds (the test's own descriptor of the pty's slave stands
// for the other process: flock locks belong to the open file description) is refused without a
// byte sent, a setting changed or a byte of pending input flushed; a port opened is held until
// it is closed, also against a second open in the same process. A port the process holds with
// aSerialPort_Hold opens under that hold, one open at a time. A file that is no terminal is
// refused before its lock is tried.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "aLink.h"
#include "aSerialPort.h"
#include "Serial_SDPLoader.h"
#include "aSerialStream.h"
#include "support.h"

namespace {

constexpr int kQuietMs = 100;                // ms of silence taken as "nothing was sent"
constexpr int kPendingReadTimeoutMs = 2000;  // ms for bytes already queued to be read back
constexpr uint32_t kLinkBaudIndex = 6;       // 115200 baud
constexpr uint32_t kLpcBaud = 115200;
constexpr uint32_t kLinkBaud = 115200;
const char kPendingInput[] = "held-port-input";  // bytes the holder has not read yet

enum class Outcome { Opened, Busy, Failed };

void PrintTo(Outcome outcome, std::ostream* os) {
  *os << (outcome == Outcome::Opened ? "Opened" : outcome == Outcome::Busy ? "Busy" : "Failed");
}

// Whatever an open made, closed when destroyed.
struct OpenedPort {
  virtual ~OpenedPort() = default;
};

struct StreamPort : OpenedPort {
  aStream* stream = nullptr;
  ~StreamPort() override {
    if (stream != nullptr) aStream_Destroy(&stream);
  }
};

struct LinkPort : OpenedPort {
  uint32_t id = 0;
  ~LinkPort() override {
    if (id != 0) aLink_Destroy(&id);
  }
};

struct LpcPort : OpenedPort {
  NXPSerialClass chip;
};

struct ImxPort : OpenedPort {
  SDPLoader sdp;
};

Outcome OpenModuleLink(const std::string& path, std::unique_ptr<OpenedPort>* kept) {
  auto port = std::make_unique<StreamPort>();
  const aErr made =
      aStream_CreateSerial_Packetized(path.c_str(), kLinkBaudIndex, false, 0, 0, &port->stream);
  if (made == aErrNone) *kept = std::move(port);
  return made == aErrNone ? Outcome::Opened : made == aErrBusy ? Outcome::Busy : Outcome::Failed;
}

Outcome OpenRawStream(const std::string& path, std::unique_ptr<OpenedPort>* kept) {
  auto port = std::make_unique<StreamPort>();
  const aErr made = aStream_CreateSerial(path.c_str(), kLinkBaudIndex, false, 0, 0, &port->stream);
  if (made == aErrNone) *kept = std::move(port);
  return made == aErrNone ? Outcome::Opened : made == aErrBusy ? Outcome::Busy : Outcome::Failed;
}

// A link of its own each time: a serial number that no other link has.
Outcome OpenSerialLink(const std::string& path, std::unique_ptr<OpenedPort>* kept) {
  static std::atomic<uint32_t> nextSerial{0x5E100001};
  auto port = std::make_unique<LinkPort>();
  port->id = aLink_CreateSerial(nextSerial++, path.c_str(), kLinkBaud);
  if (port->id == 0) return Outcome::Failed;
  *kept = std::move(port);
  return Outcome::Opened;
}

Outcome ConnectLpc(const std::string& path, std::unique_ptr<OpenedPort>* kept) {
  auto port = std::make_unique<LpcPort>();
  const aErr connected = port->chip.Connect(path.c_str(), kLpcBaud);
  if (connected == aErrNone) *kept = std::move(port);
  return connected == aErrNone   ? Outcome::Opened
         : connected == aErrBusy ? Outcome::Busy
                                 : Outcome::Failed;
}

Outcome OpenImxSerial(const std::string& path, std::unique_ptr<OpenedPort>* kept) {
  auto port = std::make_unique<ImxPort>();
  EXPECT_TRUE(port->sdp.setLoader(new Serial_SDPLoader(path.c_str())));
  const uint8_t opened = port->sdp.init();
  if (opened == SDP_SUCCESS) *kept = std::move(port);
  return opened == SDP_SUCCESS     ? Outcome::Opened
         : opened == SDP_PORT_BUSY ? Outcome::Busy
                                   : Outcome::Failed;
}

struct PortOpen {
  const char* name;
  Outcome (*open)(const std::string& path, std::unique_ptr<OpenedPort>* kept);
  Outcome refused;  // what it gives for a port that is held (a link gives no reason)
};

const PortOpen kPortOpens[] = {
    {"ModuleLinkStream", OpenModuleLink, Outcome::Busy},
    {"RawStream", OpenRawStream, Outcome::Busy},
    {"SerialLink", OpenSerialLink, Outcome::Failed},
    {"LpcConnect", ConnectLpc, Outcome::Busy},
    {"ImxSerialTransport", OpenImxSerial, Outcome::Busy},
};

void PrintTo(const PortOpen& open, std::ostream* os) { *os << open.name; }

// Up to size bytes that the slave side has to read, waiting up to timeoutMs for the first.
std::string ReadSlave(int fd, size_t size, int timeoutMs) {
  pollfd entry = {fd, POLLIN, 0};
  if (poll(&entry, 1, timeoutMs) <= 0) return std::string();
  std::string bytes(size, '\0');
  const ssize_t got = read(fd, &bytes[0], size);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// A character device that is no terminal. It is the machine's: tests running at the same time
// may hold its lock for a moment, so none asserts that it is free.
const char kCharacterDeviceNoTerminal[] = "/dev/zero";

// True when the descriptor's open file description can take the port's lock now.
bool CanLock(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  return flock(fd, LOCK_UN) == 0;
}

class SerialPortLock : public ::testing::TestWithParam<PortOpen> {
 protected:
  void SetUp() override { ASSERT_TRUE(PtyPair::makeRaw(pty_.slave())); }

  PtyPair pty_;
};

TEST_P(SerialPortLock, APortAnotherHolderLockedIsRefusedUntouched) {
  ASSERT_EQ(flock(pty_.slave(), LOCK_EX | LOCK_NB), 0) << strerror(errno);
  ASSERT_TRUE(pty_.write(kPendingInput));
  const termios before = TerminalSettingsOf(pty_.slave());

  std::unique_ptr<OpenedPort> kept;
  EXPECT_EQ(GetParam().open(pty_.slaveName(), &kept), GetParam().refused);
  EXPECT_EQ(kept, nullptr);

  EXPECT_EQ(pty_.read(1, kQuietMs), "") << "a byte went into the held port";
  ExpectSameTerminalSettings(TerminalSettingsOf(pty_.slave()), before);
  EXPECT_EQ(ReadSlave(pty_.slave(), sizeof kPendingInput, kPendingReadTimeoutMs),
            std::string(kPendingInput))
      << "the holder's pending input was flushed";
  EXPECT_EQ(flock(pty_.slave(), LOCK_UN), 0);
}

TEST_P(SerialPortLock, AnOpenPortIsHeldUntilItIsClosed) {
  std::unique_ptr<OpenedPort> kept;
  ASSERT_EQ(GetParam().open(pty_.slaveName(), &kept), Outcome::Opened);
  EXPECT_FALSE(CanLock(pty_.slave())) << "the open port is not locked";
  kept.reset();
  EXPECT_TRUE(CanLock(pty_.slave())) << "the closed port is still locked";
}

TEST_P(SerialPortLock, AReleasedPortOpensAgain) {
  ASSERT_EQ(flock(pty_.slave(), LOCK_EX | LOCK_NB), 0) << strerror(errno);
  std::unique_ptr<OpenedPort> refused;
  ASSERT_EQ(GetParam().open(pty_.slaveName(), &refused), GetParam().refused);
  ASSERT_EQ(flock(pty_.slave(), LOCK_UN), 0);
  std::unique_ptr<OpenedPort> kept;
  EXPECT_EQ(GetParam().open(pty_.slaveName(), &kept), Outcome::Opened);
}

// A second open of a port that an open of this process has (of any kind) is refused as one from
// another process would be: two readers would split the port's bytes, and the second would go
// on unlocked once the first closed.
TEST_P(SerialPortLock, ASecondOpenInThisProcessIsRefusedWhileTheFirstIsOpen) {
  for (const PortOpen& first : kPortOpens) {
    SCOPED_TRACE(std::string("first: ") + first.name);
    std::unique_ptr<OpenedPort> firstKept;
    ASSERT_EQ(first.open(pty_.slaveName(), &firstKept), Outcome::Opened);
    std::unique_ptr<OpenedPort> second;
    EXPECT_EQ(GetParam().open(pty_.slaveName(), &second), GetParam().refused);
    EXPECT_EQ(second, nullptr);
    second.reset();
    firstKept.reset();
    EXPECT_TRUE(CanLock(pty_.slave())) << "the first open's close kept the port";
    ASSERT_EQ(GetParam().open(pty_.slaveName(), &second), Outcome::Opened);
  }
}

// Ends a hold of this process when it goes.
struct PortHold {
  int fd = -1;
  ~PortHold() { release(); }
  void release() {
    if (fd >= 0) aSerialPort_Release(fd);
    fd = -1;
  }
};

// A port this process holds (a recovery holds its port from the first step to the end) opens
// again in the same process, under its own name or a symbolic link to it, although its lock
// would refuse a second lock; the port stays held by the hold until that is released, and an
// open after that takes the lock afresh.
TEST_P(SerialPortLock, APortThisProcessHoldsOpensUnderTheHold) {
  TempDir dir;
  const std::string link = dir.file("port-link");
  ASSERT_EQ(symlink(pty_.slaveName().c_str(), link.c_str()), 0) << strerror(errno);
  for (const std::string& name : {pty_.slaveName(), link}) {
    PortHold hold;
    ASSERT_EQ(aSerialPort_Hold(pty_.slaveName().c_str(), &hold.fd), aErrNone);
    {
      std::unique_ptr<OpenedPort> second;
      EXPECT_EQ(GetParam().open(name, &second), Outcome::Opened) << name;
    }
    EXPECT_FALSE(CanLock(pty_.slave()))
        << "closing the open under the hold let the port go: " << name;
    hold.release();
    EXPECT_TRUE(CanLock(pty_.slave())) << "the released hold kept the port: " << name;

    std::unique_ptr<OpenedPort> after;
    ASSERT_EQ(GetParam().open(name, &after), Outcome::Opened) << name;
    EXPECT_FALSE(CanLock(pty_.slave())) << "an open after the hold's release is not locked";
  }
}

// Under a hold one open at a time: a second one (of any kind) while the first is open is refused,
// and once the first is closed the next opens, the port held throughout.
TEST_P(SerialPortLock, UnderAHoldOneOpenAtATime) {
  PortHold hold;
  ASSERT_EQ(aSerialPort_Hold(pty_.slaveName().c_str(), &hold.fd), aErrNone);
  std::unique_ptr<OpenedPort> first;
  ASSERT_EQ(GetParam().open(pty_.slaveName(), &first), Outcome::Opened);
  for (const PortOpen& second : kPortOpens) {
    SCOPED_TRACE(std::string("second: ") + second.name);
    std::unique_ptr<OpenedPort> kept;
    EXPECT_EQ(second.open(pty_.slaveName(), &kept), second.refused);
    EXPECT_EQ(kept, nullptr);
  }
  first.reset();
  EXPECT_FALSE(AnotherProcessCanLock(pty_.slaveName())) << "the hold let the port go";
  std::unique_ptr<OpenedPort> next;
  EXPECT_EQ(GetParam().open(pty_.slaveName(), &next), Outcome::Opened);
}

// A released hold lets the port go for another process only when no open under it is left: an
// open still there keeps the port locked until it is closed.
TEST_P(SerialPortLock, AReleasedHoldKeepsThePortLockedWhileAnOpenUnderItLasts) {
  for (bool openAtRelease : {false, true}) {
    SCOPED_TRACE(openAtRelease ? "an open at the release" : "no open at the release");
    PortHold hold;
    ASSERT_EQ(aSerialPort_Hold(pty_.slaveName().c_str(), &hold.fd), aErrNone);
    std::unique_ptr<OpenedPort> kept;
    if (openAtRelease) {
      ASSERT_EQ(GetParam().open(pty_.slaveName(), &kept), Outcome::Opened);
    }
    hold.release();
    EXPECT_EQ(AnotherProcessCanLock(pty_.slaveName()), !openAtRelease);
    kept.reset();
    EXPECT_TRUE(AnotherProcessCanLock(pty_.slaveName())) << "the port stays locked";
  }
}

// A file that cannot be a port is refused (aErrIO) before its lock is tried: another process's
// lock on it makes no open say the port is in use.
TEST_P(SerialPortLock, AFileThatIsNoTerminalIsRefusedBeforeItsLock) {
  TempDir dir;
  const std::string plain = dir.file("no-port");
  std::ofstream(plain) << "x";
  for (const std::string& path : {plain, std::string(kCharacterDeviceNoTerminal)}) {
    SCOPED_TRACE(path);
    const LockHolder other(path);
    ASSERT_TRUE(other.held());
    std::unique_ptr<OpenedPort> kept;
    EXPECT_EQ(GetParam().open(path, &kept), Outcome::Failed);
    EXPECT_EQ(kept, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Opens, SerialPortLock, ::testing::ValuesIn(kPortOpens),
                         [](const ::testing::TestParamInfo<PortOpen>& param) {
                           return std::string(param.param.name);
                         });

// The library's own opens of a file that is no terminal: refused with aErrIO whether or not
// another process holds its lock, *fd untouched, and no lock left behind on the test's own file.
TEST(SerialPortNoTerminal, IsRefusedAndLeftUnlocked) {
  TempDir dir;
  const std::string plain = dir.file("no-port");
  std::ofstream(plain) << "x";
  struct Call {
    const char* name;
    aErr (*open)(const char* path, int* fd);
    void (*close)(int fd);
  };
  const Call calls[] = {{"open", aSerialPort_Open, aSerialPort_Close},
                        {"hold", aSerialPort_Hold, aSerialPort_Release}};
  for (const std::string& path : {plain, std::string(kCharacterDeviceNoTerminal)}) {
    for (const Call& call : calls) {
      SCOPED_TRACE(path + " " + call.name);
      int fd = -1;
      {
        const LockHolder other(path);
        ASSERT_TRUE(other.held());
        EXPECT_EQ(call.open(path.c_str(), &fd), aErrIO);
        EXPECT_EQ(fd, -1);
      }
      EXPECT_EQ(call.open(path.c_str(), &fd), aErrIO);
      EXPECT_EQ(fd, -1);
      if (path == plain) {
        EXPECT_TRUE(AnotherProcessCanLock(path)) << "the refused open left the file locked";
      }
      if (fd >= 0) call.close(fd);
    }
  }
}

}  // namespace
