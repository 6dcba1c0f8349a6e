// -U -t RECOVER end to end. An LPC chip: the updater program against the ISP stand-in on a pty
// and the update-server stand-in, which gives the recovery information and the firmware encoded
// for the chip. An i.MX chip: the updater built over the simulated USB bus, with the i.MX ROM
// stand-in behind hidapi's calls ("USB") or on a pty, and the recovery loader that the ROM's
// jump brings onto the bus, whose flash the run leaves in a file. Every run has its own store
// (-i).

#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "recover_test_support.h"
#include "sim_update_server.h"
#include "sim_upgrade.h"

namespace {

using namespace recovery_test;

constexpr uint32_t SERIAL = 0x0012ABCD;
constexpr uint32_t SECOND_BLOCK = 0x10000;
constexpr int QUIET_MS = 100;                  // ms of silence taken as "nothing was sent"
constexpr int PENDING_READ_TIMEOUT_MS = 2000;  // ms for bytes already queued to be read back

class RecoverProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.error();
    ASSERT_TRUE(server.setBody("fix", "ok\n0012ABCD\n1300\n"));
    ASSERT_TRUE(server.setBody("builds", "ok\n1300;2.15.3\n"));
  }

  RunResult Run(const std::string& binary, const std::vector<std::string>& words,
                const std::vector<std::string>& env = {},
                int timeoutMs = kDefaultRunTimeoutMs) {
    std::vector<std::string> argv = {binary, "-i", dir.path(), "-u", server.baseUrl()};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunProgram(argv, env, timeoutMs);
  }

  static bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }

  TempDir dir;
  StoreDir store{dir.file("updater")};
  kvsim::SimUpdateServer server;
};

TEST_F(RecoverProgram, AnLpcChipGetsTheServersFirmwareDecodedIntoItsFlash) {
  kvsim::LpcConfig config;
  const Bytes imageA = birdgen::PatternBytes(4100, 71);
  const Bytes imageB = birdgen::PatternBytes(1000, 72);
  birdgen::Builder b;
  b.encodedFirmware(0, imageA, config.serial).encodedFirmware(SECOND_BLOCK, imageB, config.serial);
  b.descriptor({"1300", "2.15.3", "0012ABCD", "Alder"});
  const std::string served = dir.file("served.bird");
  ASSERT_TRUE(b.write(served));
  ASSERT_TRUE(server.setBirdFile(served));
  LpcRomOnPty chip(config);

  const RunResult result = Run(KV_UPDATER_BINARY, {"-U", "-t", "RECOVER", "-s", chip.port()});
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
  const kvsim::LpcBytes flash = chip.rom().flash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + imageA.size()), imageA);
  EXPECT_EQ(Bytes(flash.begin() + SECOND_BLOCK, flash.begin() + SECOND_BLOCK + imageB.size()),
            imageB);
  ASSERT_FALSE(chip.rom().commands().empty());
  EXPECT_EQ(chip.rom().commands().back(), "G 0 T");
  EXPECT_TRUE(HasLine(result.out, "Rebooting Device")) << result.out;
  EXPECT_NE(result.out.find("\nUpdate time: "), std::string::npos) << result.out;
}

// A port that another process holds (the test locks its own descriptor of it): a recovery or a
// fingerprint read ends at once with the port named as its only message, before any question to
// the server, without a byte sent to the port, a setting changed or the holder's pending input
// flushed.
class RecoverProgramOnAHeldPort : public RecoverProgram,
                                  public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RecoverProgramOnAHeldPort, EndsTheRunWithNothingSentToIt) {
  PtyPair pty;
  ASSERT_TRUE(PtyPair::makeRaw(pty.slave()));
  ASSERT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), 0) << strerror(errno);
  const std::string pending = "held-port-input";
  ASSERT_TRUE(pty.write(pending));
  const termios before = TerminalSettingsOf(pty.slave());

  std::vector<std::string> words = GetParam();
  words.push_back(pty.slaveName());
  const RunResult result = Run(KV_UPDATER_BINARY, words);
  EXPECT_TRUE(result.exitedWith(1)) << result.out << result.err;
  EXPECT_EQ(result.err, "Serial port " + pty.slaveName() +
                            " is in use by another process; nothing was sent to it\n")
      << result.out;
  EXPECT_TRUE(server.targets().empty());

  EXPECT_EQ(pty.read(1, QUIET_MS), "") << "a byte went into the held port";
  ExpectSameTerminalSettings(TerminalSettingsOf(pty.slave()), before);
  pollfd entry = {pty.slave(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, PENDING_READ_TIMEOUT_MS), 1)
      << "the holder's pending input was flushed";
  std::string held(pending.size(), '\0');
  EXPECT_EQ(read(pty.slave(), &held[0], held.size()), static_cast<ssize_t>(pending.size()));
  EXPECT_EQ(held, pending);
}

// The commands that take a serial port, without the port.
const std::vector<std::string> kPortCommands[] = {{"-U", "-t", "RECOVER", "-s"}, {"-N", "-s"}};

std::string PortCommandName(const ::testing::TestParamInfo<std::vector<std::string>>& row) {
  return row.param[0] == "-N" ? std::string("Fingerprint") : std::string("Recovery");
}

INSTANTIATE_TEST_SUITE_P(Commands, RecoverProgramOnAHeldPort, ::testing::ValuesIn(kPortCommands),
                         PortCommandName);

// A file that cannot be a serial port is not opened as one, whether or not another process
// holds a lock on it: the run says the port could not be opened, never that it is in use.
class RecoverProgramOnAFileThatIsNoPort
    : public RecoverProgram,
      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RecoverProgramOnAFileThatIsNoPort, SaysItCouldNotBeOpenedAlsoWhenItIsLocked) {
  const std::string file = dir.file("no-port");
  std::ofstream(file) << "x";
  const LockHolder other(file);
  ASSERT_TRUE(other.held());
  std::vector<std::string> words = GetParam();
  words.push_back(file);
  const RunResult result = Run(KV_UPDATER_BINARY, words);
  EXPECT_TRUE(result.exitedWith(1)) << result.out << result.err;
  EXPECT_TRUE(HasLine(result.err, "Could not open serial port " + file + " ==> aErrIO"))
      << result.err;
  EXPECT_EQ(result.err.find("in use"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, RecoverProgramOnAFileThatIsNoPort,
                         ::testing::ValuesIn(kPortCommands), PortCommandName);

// The serial port is held from the fingerprint to the recovery's end. While the recovery waits
// for the server's recovery information (the stand-in holds its answer back until the test
// lets it go), another process that tries the port is refused without a byte reaching the
// chip, and the recovery then programs the flash.
struct SecondTaker {
  const char* name;
  // The second process's words, and the exit status that tells it was refused.
  std::vector<std::string> (*words)(const std::string& port);
  int refusedStatus;
  bool namesThePort;  // its only message is the port-in-use one
};

void PrintTo(const SecondTaker& taker, std::ostream* os) { *os << taker.name; }

constexpr int FLOCK_CONFLICT_STATUS = 75;

// flock(1) trying to take the port without waiting.
std::vector<std::string> FlockWords(const std::string& port) {
  return {"flock", "--nonblock", "--conflict-exit-code", std::to_string(FLOCK_CONFLICT_STATUS),
          port,    "true"};
}

// Lets go the server's held answers when it goes, so that a recovery waiting for one ends by
// itself whatever failed in the test.
struct GateOpener {
  kvsim::SimUpdateServer& server;
  ~GateOpener() { server.openGate(); }
};

const SecondTaker kSecondTakers[] = {
    {"SecondFingerprintRead",
     [](const std::string& port) {
       return std::vector<std::string>{KV_UPDATER_BINARY, "-N", "-s", port};
     },
     1, true},
    {"FlockCommand",
     [](const std::string& port) {
       return std::vector<std::string>{
           "flock", "--nonblock", "--conflict-exit-code", std::to_string(FLOCK_CONFLICT_STATUS),
           port,    "true"};
     },
     FLOCK_CONFLICT_STATUS, false},
};

class RecoverProgramHoldsItsPort : public RecoverProgram,
                                   public ::testing::WithParamInterface<SecondTaker> {};

TEST_P(RecoverProgramHoldsItsPort, AgainstAnotherProcessWhileItWaitsForTheServer) {
  kvsim::LpcConfig config;
  const Bytes image = birdgen::PatternBytes(3000, 74);
  birdgen::Builder b;
  b.encodedFirmware(0, image, config.serial).descriptor({"1300", "2.15.3", "0012ABCD", "Alder"});
  const std::string served = dir.file("served.bird");
  ASSERT_TRUE(b.write(served));
  ASSERT_TRUE(server.setBirdFile(served));
  ASSERT_TRUE(server.addFault("fix", "gate"));
  LpcRomOnPty chip(config);

  std::future<RunResult> first = std::async(std::launch::async, [&] {
    return Run(KV_UPDATER_BINARY, {"-U", "-t", "RECOVER", "-s", chip.port()});
  });
  const GateOpener opener{server};

  ASSERT_TRUE(server.awaitRequest("fix")) << server.error();
  const std::string before = chip.rom().received();
  TempDir secondHome;
  std::vector<std::string> words = GetParam().words(chip.port());
  if (words[0] == KV_UPDATER_BINARY) words.insert(words.begin() + 1, {"-i", secondHome.path()});
  const RunResult second = RunProgram(words);
  EXPECT_TRUE(second.exitedWith(GetParam().refusedStatus)) << second.out << second.err;
  if (GetParam().namesThePort) {
    EXPECT_EQ(second.err, "Serial port " + chip.port() +
                              " is in use by another process; nothing was sent to it\n")
        << second.out;
  }
  EXPECT_EQ(chip.rom().received(), before) << "the second process reached the chip";

  ASSERT_TRUE(server.openGate()) << server.error();
  const RunResult result = first.get();
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
  const kvsim::LpcBytes flash = chip.rom().flash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + image.size()), image);
}

INSTANTIATE_TEST_SUITE_P(Takers, RecoverProgramHoldsItsPort, ::testing::ValuesIn(kSecondTakers),
                         [](const ::testing::TestParamInfo<SecondTaker>& row) {
                           return std::string(row.param.name);
                         });

// A file given with -f that no road can recover with is refused before anything is sent to
// the port: on an LPC chip and on an i.MX ROM, each on a pty.
struct UnfitFile {
  const char* name;
  Bytes (*bytes)();
  const char* refusal;  // how the message goes on after "Bird file PATH "
};

void PrintTo(const UnfitFile& file, std::ostream* os) { *os << file.name; }

// The loader blocks of a recovery loader, so that an i.MX ROM would take them.
birdgen::Builder WithLoader() {
  birdgen::Builder b;
  b.loader(kLoaderAddress, birdgen::PatternBytes(600, 14));
  return b;
}

const UnfitFile kUnfitFiles[] = {
    {"NotABirdFile", [] { return birdgen::NonZlibBody(300, 3); }, nullptr},
    {"NoFirmwareBlock", [] { return WithLoader().file(); },
     "holds no firmware blocks; nothing was sent"},
    {"NoFirmwareImage", [] { return WithLoader().firmware(kFirmwareAddress, {}).file(); },
     "holds no firmware image; nothing was sent"},
    {"Personalisable",
     [] {
       birdgen::Builder b = WithLoader();
       b.firmware(kFirmwareAddress, birdgen::PatternBytes(900, 15)).offsets(0x100, 0x200);
       return b.file();
     },
     "is personalisable; Updater does not support offline recovery; nothing was sent"},
};

struct ChipRoad {
  const char* name;
  bool lpc;
};

void PrintTo(const ChipRoad& road, std::ostream* os) { *os << road.name; }

const ChipRoad kChipRoads[] = {{"Lpc", true}, {"Imx", false}};

// The ROM of a road's chip on a pty, and the count of bytes that reached it.
class RomOnAPty {
 public:
  explicit RomOnAPty(const ChipRoad& road) {
    if (road.lpc)
      lpc_.emplace();
    else
      imx_.emplace(nullptr);
  }
  std::string port() const { return lpc_ ? lpc_->port() : imx_->port(); }
  size_t bytesIn() { return lpc_ ? lpc_->rom().received().size() : imx_->rom().line().size(); }

 private:
  std::optional<LpcRomOnPty> lpc_;
  std::optional<ImxRomOnPty> imx_;
};

class RecoverProgramWithAnUnfitFile
    : public RecoverProgram,
      public ::testing::WithParamInterface<std::tuple<UnfitFile, ChipRoad>> {};

TEST_P(RecoverProgramWithAnUnfitFile, SendsNothingToThePort) {
  const UnfitFile& kind = std::get<0>(GetParam());
  const std::string path = dir.file("given.bird");
  ASSERT_TRUE(birdgen::WriteFile(path, kind.bytes()));
  RomOnAPty rom(std::get<1>(GetParam()));

  const RunResult result = Run(KV_UPDATER_SIMUSB_BINARY, {"-U", "-t", "RECOVER", "-s", rom.port(),
                                                          "-d", "0012ABCD", "-f", path});
  EXPECT_TRUE(result.exitedWith(1)) << result.out << result.err;
  const std::string start = kind.refusal ? "Bird file " + path + " " + kind.refusal + "\n"
                                         : "Failed to load bird file " + path + ": ";
  EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
  EXPECT_NE(result.err.find("nothing was sent\n"), std::string::npos) << result.err;
  EXPECT_EQ(rom.bytesIn(), 0u);
  EXPECT_TRUE(server.targets().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, RecoverProgramWithAnUnfitFile,
                         ::testing::Combine(::testing::ValuesIn(kUnfitFiles),
                                            ::testing::ValuesIn(kChipRoads)),
                         [](const ::testing::TestParamInfo<std::tuple<UnfitFile, ChipRoad>>& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  std::get<1>(row.param).name;
                         });

// A file given with -f that cannot be opened as a file is refused, with what failed, before
// anything is sent to the port. A FIFO without a writer never holds the run.
struct NoFile {
  const char* name;
  std::string (*make)(const TempDir& dir);  // the path given
  const char* reason;
};

void PrintTo(const NoFile& row, std::ostream* os) { *os << row.name; }

constexpr int NO_FILE_RUN_TIMEOUT_MS = 20000;  // ms a run that refuses its file may take

const NoFile kNoFiles[] = {
    {"Missing", [](const TempDir& dir) { return dir.file("missing.bird"); },
     "No such file or directory"},
    {"UnderARegularFile",
     [](const TempDir& dir) {
       EXPECT_TRUE(WriteText(dir.file("plain"), "x"));
       return dir.file("plain/given.bird");
     },
     "Not a directory"},
    {"Directory", [](const TempDir& dir) { return dir.path(); }, "is a directory"},
    {"Fifo",
     [](const TempDir& dir) {
       const std::string path = dir.file("fifo.bird");
       EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
       return path;
     },
     "is not a regular file"},
    {"Device", [](const TempDir&) { return std::string("/dev/null"); }, "is not a regular file"},
};

class RecoverProgramWithoutAFile
    : public RecoverProgram,
      public ::testing::WithParamInterface<std::tuple<NoFile, ChipRoad>> {};

TEST_P(RecoverProgramWithoutAFile, SaysWhatFailedAndSendsNothing) {
  const NoFile& kind = std::get<0>(GetParam());
  const std::string path = kind.make(dir);
  RomOnAPty rom(std::get<1>(GetParam()));

  const RunResult result =
      Run(KV_UPDATER_SIMUSB_BINARY,
          {"-U", "-t", "RECOVER", "-s", rom.port(), "-d", "0012ABCD", "-f", path}, {},
          NO_FILE_RUN_TIMEOUT_MS);
  EXPECT_TRUE(result.exitedWith(1)) << result.out << result.err;
  const std::string last =
      "Failed to load bird file " + path + ": " + kind.reason + "; nothing was sent\n";
  ASSERT_GE(result.err.size(), last.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last) << result.err;
  EXPECT_EQ(rom.bytesIn(), 0u);
  EXPECT_TRUE(server.targets().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, RecoverProgramWithoutAFile,
                         ::testing::Combine(::testing::ValuesIn(kNoFiles),
                                            ::testing::ValuesIn(kChipRoads)),
                         [](const ::testing::TestParamInfo<std::tuple<NoFile, ChipRoad>>& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  std::get<1>(row.param).name;
                         });

// A file given with -f for an i.MX chip on a serial port that holds no recovery loader: it is
// judged for that road only after the LPC road's probe, which the message names as all that
// went to the port.
TEST_F(RecoverProgram, AFileWithoutALoaderOnAnImxSerialPortIsRefusedAfterOnlyTheProbe) {
  constexpr int PROBE_ARRIVAL_MS = 5000;  // ms for the probe byte, written long before, to show
  LoaderFile file;
  file.withLoader = false;
  const std::string path = dir.file("given.bird");
  ASSERT_TRUE(birdgen::WriteFile(path, file.bytes()));
  ImxRomOnPty imx(nullptr);

  const RunResult result =
      Run(KV_UPDATER_SIMUSB_BINARY,
          {"-U", "-t", "RECOVER", "-s", imx.port(), "-d", "0012ABCD", "-f", path});
  EXPECT_TRUE(result.exitedWith(1)) << result.out << result.err;
  EXPECT_EQ(result.err, NoRecoveryLoaderAfterTheProbe(path, imx.port()) +
                            "\nCould not get Device Identifier\n");
  EXPECT_EQ(LineOnceStarted(imx.rom(), PROBE_ARRIVAL_MS), "?");
  EXPECT_TRUE(server.targets().empty());
}

// The i.MX road: the recovery loader stored for the default serial number, the module's
// firmware stored under the server's build.
class ImxRecoverProgram : public RecoverProgram {
 protected:
  void SetUp() override {
    RecoverProgram::SetUp();
    store.put(kDeadDead, "77.bird", LoaderFile().bytes());
    store.settings(kDeadDead, "LATEST_DOWNLOAD=77.bird\n");
    birdgen::Builder b;
    b.firmware(kFirmwareAddress, image).descriptor({"1300", "2.15.3", "0012ABCD", "Alder"});
    store.put(SERIAL, "1300.bird", b.file());
  }

  void ExpectRecovered(const RunResult& result) {
    EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
    std::optional<kvsim::SimMemory> flash = kvsim::parseMemoryDump(ReadText(flashDump));
    ASSERT_TRUE(flash.has_value()) << "no flash dump at " << flashDump;
    EXPECT_EQ(flash->read(kFirmwareAddress, image.size()), image);
    EXPECT_NE(result.out.find("\nUpdate time: "), std::string::npos) << result.out;
  }

  std::string LoaderVariable() const {
    return "KV_SIM_IMX_LOADER=serial=DEADDEAD,upgrade,loader,flash-dump=" + flashDump;
  }

  Bytes image = birdgen::PatternBytes(2500, 73);
  std::string flashDump = dir.file("flash.txt");
};

TEST_F(ImxRecoverProgram, OverUsbTheFirmwareEndsInTheLoadersFlash) {
  const RunResult result = Run(KV_UPDATER_SIMUSB_BINARY, {"-U", "-t", "RECOVER", "-s", "USB"},
                               {"KV_SIM_IMX_ROM=usb", LoaderVariable()});
  ExpectRecovered(result);
}

TEST_F(ImxRecoverProgram, OverASerialPortTheFirmwareEndsInTheLoadersFlash) {
  const std::string port = dir.file("imx-port");
  const RunResult result = Run(KV_UPDATER_SIMUSB_BINARY, {"-U", "-t", "RECOVER", "-s", port},
                               {"KV_SIM_IMX_ROM=serial=" + port, LoaderVariable()});
  ExpectRecovered(result);
}

// The i.MX road on a serial port: the recovery loader is downloaded between the probe and its
// transfer to the ROM; flock(1) tried on the port meanwhile is refused, and the recovery goes on.
TEST_F(ImxRecoverProgram, HoldsItsPortWhileTheRecoveryLoaderIsDownloaded) {
  store.settings(kDeadDead, "");  // no stored loader
  const std::string loader = dir.file("loader.bird");
  ASSERT_TRUE(birdgen::WriteFile(loader, LoaderFile().bytes()));
  ASSERT_TRUE(server.setBirdFile(loader));
  ASSERT_TRUE(server.setBody("qu", "ok\n1300\nfwtoken-1300\n"));  // a build the list holds
  ASSERT_TRUE(server.addFault("bird", "gate"));
  const std::string port = dir.file("imx-port");

  std::future<RunResult> first = std::async(std::launch::async, [&] {
    return Run(KV_UPDATER_SIMUSB_BINARY, {"-U", "-t", "RECOVER", "-s", port},
               {"KV_SIM_IMX_ROM=serial=" + port, LoaderVariable()});
  });
  const GateOpener opener{server};

  ASSERT_TRUE(server.awaitRequest("bird"))
      << server.error() << ::testing::PrintToString(server.targets());
  const RunResult second = RunProgram(FlockWords(port));
  EXPECT_TRUE(second.exitedWith(FLOCK_CONFLICT_STATUS)) << second.out << second.err;

  ASSERT_TRUE(server.openGate()) << server.error();
  ExpectRecovered(first.get());
}

}  // namespace
