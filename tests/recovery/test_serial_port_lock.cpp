// Every open of a serial port takes an exclusive lock on it: the module link's stream, the
// LPC client's connect and the i.MX client's serial transport. A port that another open file
// description holds (the test's own descriptor of the pty's slave stands for the other process:
// flock locks belong to the open file description) is refused without a byte sent, a setting
// changed or a byte of pending input flushed; a port opened is held until it is closed,
// and opens again in the process that holds it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "aSerialPort.h"
#include "Serial_SDPLoader.h"
#include "aSerialStream.h"
#include "support.h"

namespace {

constexpr int kQuietMs = 100;                // ms of silence taken as "nothing was sent"
constexpr int kPendingReadTimeoutMs = 2000;  // ms for bytes already queued to be read back
constexpr uint32_t kLinkBaudIndex = 6;       // 115200 baud
constexpr uint32_t kLpcBaud = 115200;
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
};

const PortOpen kPortOpens[] = {
    {"ModuleLinkStream", OpenModuleLink},
    {"LpcConnect", ConnectLpc},
    {"ImxSerialTransport", OpenImxSerial},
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
  EXPECT_EQ(GetParam().open(pty_.slaveName(), &kept), Outcome::Busy);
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
  ASSERT_EQ(GetParam().open(pty_.slaveName(), &refused), Outcome::Busy);
  ASSERT_EQ(flock(pty_.slave(), LOCK_UN), 0);
  std::unique_ptr<OpenedPort> kept;
  EXPECT_EQ(GetParam().open(pty_.slaveName(), &kept), Outcome::Opened);
}

// A port this process holds (a recovery holds its port from the first step to the end) opens
// again in the same process, under its own name or a symbolic link to it, although its lock
// would refuse a second lock; the port stays held by the first open until that one is closed,
// and an open after that takes the lock afresh.
TEST_P(SerialPortLock, APortThisProcessHoldsOpensAgainUnderTheFirstOpensLock) {
  TempDir dir;
  const std::string link = dir.file("port-link");
  ASSERT_EQ(symlink(pty_.slaveName().c_str(), link.c_str()), 0) << strerror(errno);
  for (const std::string& name : {pty_.slaveName(), link}) {
    int held = -1;
    ASSERT_EQ(aSerialPort_Open(pty_.slaveName().c_str(), &held), aErrNone);
    {
      std::unique_ptr<OpenedPort> second;
      EXPECT_EQ(GetParam().open(name, &second), Outcome::Opened) << name;
    }
    EXPECT_FALSE(CanLock(pty_.slave())) << "closing the second open let the port go: " << name;
    aSerialPort_Close(held);
    EXPECT_TRUE(CanLock(pty_.slave())) << "the first open's close kept the port: " << name;

    std::unique_ptr<OpenedPort> after;
    ASSERT_EQ(GetParam().open(name, &after), Outcome::Opened) << name;
    EXPECT_FALSE(CanLock(pty_.slave())) << "an open after the holder's close is not locked";
  }
}

INSTANTIATE_TEST_SUITE_P(Opens, SerialPortLock, ::testing::ValuesIn(kPortOpens),
                         [](const ::testing::TestParamInfo<PortOpen>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
