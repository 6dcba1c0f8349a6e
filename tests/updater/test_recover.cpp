// The recovery (Updater::Recover_Firmware): the fingerprint, the update server's recovery
// information, the firmware file from the store, a download or a given path, and then the LPC
// flash programming through the ISP stand-in on a pty (the blocks decoded with the
// fingerprint) or the firmware phase with the i.MX recovery loader on the simulated USB bus;
// and each way this ends early.

#include <sys/file.h>
#include <unistd.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "Updater.h"
#include "recover_test_support.h"
#include "sim_update_server.h"

namespace {

using namespace recovery_test;

// The module's serial number: the recovery-information answer names it as 0012ABCD, so its
// firmware files are stored and looked up under store.directory(SERIAL).
constexpr uint32_t SERIAL = 0x0012ABCD;
// A second serial number, distinct from kDeadDead, that one test passes to the recovery and stores
// the loader under.
constexpr uint32_t OTHER_SERIAL = 0x0BADF00D;
constexpr uint32_t BUILD = 1300;
// Default rate that Recover passes for flash programming; the fingerprint test checks that reading
// the fingerprint happens at 115200 whatever rate is given.
constexpr uint32_t BAUD = 115200;
// Address of the second firmware block; the unusable-file test also uses it as the spacing between
// its empty firmware blocks.
constexpr uint32_t SECOND_BLOCK = 0x10000;
// Value the simulated flash holds wherever nothing was written; padding of a short chunk must read
// back as this.
constexpr uint8_t ERASED = 0xFF;
// Recovery-information body served in SetUp: a status line, then serial 0012ABCD, then build 1300.
// Tests replace it with "no\n", a bare "ok\n" or build 0 to take other paths.
const char* const FIX_ANSWER = "ok\n0012ABCD\n1300\n";
constexpr int QUIET_MS = 100;  // ms of silence taken as "nothing was sent"

// Copies length bytes starting at address; the caller keeps address + length within the flash,
// since the iterators are not range-checked.
Bytes FlashAt(const kvsim::LpcBytes& flash, uint32_t address, size_t length) {
  return Bytes(flash.begin() + address, flash.begin() + address + length);
}

// True for an empty range too, so a zero-length check always passes.
bool AllErased(const Bytes& bytes) {
  for (uint8_t byte : bytes)
    if (byte != ERASED) return false;
  return true;
}

// Whole-line equality, so "E 0 29" does not match a recorded "E 0 2" or "E 0 290".
bool Ran(const std::vector<std::string>& commands, const std::string& line) {
  for (const std::string& command : commands)
    if (command == line) return true;
  return false;
}

// Each test gets its own temporary root, a store inside it, a simulated update server and a
// display that records infos, errors and progress switches.
class Recovery : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before its body when the server did not start; the builds list
  // is set so a build-0 answer has a latest build to resolve to.
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.error();
    ASSERT_TRUE(server.setBody("fix", FIX_ANSWER));
    ASSERT_TRUE(server.setBody("builds", "ok\n1300;2.15.3\n1234;2.15.2\n"));
  }
  // Clears the simulated USB bus so devices plugged in by one test are gone before the next.
  ~Recovery() override { kvsim::HidBus::reset(); }

  // A new Updater is built on every call, so a loop that recovers several times starts each try
  // without state from the previous one. Note the argument order: baud is last here but third in
  // Recover_Firmware.
  bool Recover(const std::string& port, uint32_t build = 0, uint32_t serial = 0,
               const std::string& path = "", uint32_t baud = BAUD) {
    Updater updater(server.baseUrl().c_str(), root.path().c_str(), display);
    updater.Set_UEIBytes_Load(true);
    return updater.Recover_Firmware(port, build, baud, serial, path, false);
  }

  // Scans every recorded request target for the recovery-information operation; its place in the
  // query does not matter.
  bool AskedForRecoveryInformation() {
    for (const std::string& target : server.targets())
      if (target.find("op=fix&") != std::string::npos) return true;
    return false;
  }

  // False when nothing was shown. Tests use it to tell failures that still end with the
  // update-time line from those that stop before it, such as a refused stored file.
  bool EndsWithTheTime() const {
    return !display.infos.empty() && update_test::IsUpdateTimeLine(display.infos.back());
  }

  // Declared before store: members are built in declaration order, and store is constructed from
  // root.path().
  TempDir root;
  StoreDir store{root.path()};
  // Records each request target and serves the bodies and faults the tests set.
  kvsim::SimUpdateServer server;
  update_test::RecordingDisplay display;
};

// An LPC chip with its default device serial number, and firmware encoded for it.
class LpcRecovery : public Recovery {
 protected:
  // The chip's four serial words; firmware is encoded with them and the same words make up the
  // fingerprint query.
  const uint32_t* Key() const { return config.serial; }

  // Two blocks: one of 4100 bytes at 0 (a full chunk and a short one), one at 0x10000.
  birdgen::Builder Firmware() const {
    // Both blocks are encoded with Key(), so only a chip with this config's serial decodes them to
    // imageA and imageB.
    birdgen::Builder b;
    b.encodedFirmware(0, imageA, Key()).encodedFirmware(SECOND_BLOCK, imageB, Key());
    // Descriptor names build 1300 for serial 0012ABCD, matching the recovery-information answer.
    b.descriptor({"1300", "2.15.3", "0012ABCD", "Alder"});
    return b;
  }

  // Default LPC configuration; tests copy or change it (refuse entries) before building the chip
  // on a pty.
  kvsim::LpcConfig config;
  Bytes imageA = birdgen::PatternBytes(4100, 51);
  Bytes imageB = birdgen::PatternBytes(700, 52);
};

TEST_F(LpcRecovery, TheServersBuildIsDecodedIntoTheFlashAndTheChipStarted) {
  store.put(SERIAL, "1300.bird", Firmware().file());
  LpcRomOnPty chip(config);

  // Build 0 and no path, so the server's answer chooses build 1300, which is already in the store.
  ASSERT_TRUE(Recover(chip.port())) << Joined(display.errors);
  const kvsim::LpcBytes flash = chip.rom().flash();
  // Worked number: imageA fills 0..4099; its last 4 bytes go as a 256-byte copy, so bytes
  // 4100..0x10FF (252 bytes) must still hold ERASED.
  EXPECT_EQ(FlashAt(flash, 0, imageA.size()), imageA);
  // The short last chunk is copied as 256 bytes padded with erased bytes.
  EXPECT_TRUE(
      AllErased(FlashAt(flash, static_cast<uint32_t>(imageA.size()), 0x1100 - imageA.size())));
  EXPECT_EQ(FlashAt(flash, SECOND_BLOCK, imageB.size()), imageB);
  EXPECT_TRUE(chip.rom().running());
  ASSERT_FALSE(chip.rom().commands().empty());
  // The last command the chip saw must be the start command, proving the run ended by starting the
  // firmware.
  EXPECT_EQ(chip.rom().commands().back(), "G 0 T");

  char fp[128];
  // Each serial word as 8 upper-case hex digits joined by %20, the URL encoding of a space;
  // exactly one such request may be made.
  snprintf(fp, sizeof fp, "/?brief=true&fp=%08X%%20%08X%%20%08X%%20%08X&op=fix&", config.serial[0],
           config.serial[1], config.serial[2], config.serial[3]);
  EXPECT_EQ(server.targets(), std::vector<std::string>{fp});

  const std::vector<std::string> expected = {
      "Recovering firmware with build: 1300",
      "Transferring firmware block 1 of 2, 4100 bytes",
      "Transferring firmware block 2 of 2, 700 bytes",
      "Transferred 2 blocks, 4800 total bytes",
      "Rebooting Device",
  };
  // One line more than expected: the update-time line that EndsWithTheTime checks.
  ASSERT_EQ(display.infos.size(), expected.size() + 1) << Joined(display.infos);
  EXPECT_EQ(std::vector<std::string>(display.infos.begin(), display.infos.end() - 1), expected);
  EXPECT_TRUE(EndsWithTheTime());
  EXPECT_TRUE(display.errors.empty()) << Joined(display.errors);
  // One bar per block, each cleared.
  EXPECT_EQ(display.progressSwitches, (std::vector<bool>{true, false, true, false}));
}

TEST_F(LpcRecovery, TheFingerprintIsReadAt115200BaudAndTheFlashProgrammedAtTheGivenRate) {
  // Sampling every millisecond while the chip answers at 9600 lets the thread see each speed
  // change before the next one.
  constexpr int SAMPLE_MS = 1;          // ms between looks at the port's speed
  constexpr uint32_t LINE_BAUD = 9600;  // the chip's answers take their time, as on a real line
  store.put(SERIAL, "1300.bird", Firmware().file());
  LpcRomOnPty chip(config, LINE_BAUD);
  std::atomic<bool> stop{false};
  std::vector<speed_t> speeds;  // each speed the port had, in order
  // The sampler records a speed only when it differs from the last one, so speeds is the order of
  // changes. It is read only after join, so no other thread touches it then.
  std::thread sampler([&] {
    while (!stop) {
      termios settings;
      if (tcgetattr(chip.slave(), &settings) == 0) {
        const speed_t speed = cfgetospeed(&settings);
        if (speeds.empty() || speeds.back() != speed) speeds.push_back(speed);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(SAMPLE_MS));
    }
  });
  // 9600 is the rate given for programming the flash.
  const bool recovered = Recover(chip.port(), 0, 0, "", 9600);
  stop = true;
  sampler.join();

  ASSERT_TRUE(recovered) << Joined(display.errors);
  const auto fast = std::find(speeds.begin(), speeds.end(), static_cast<speed_t>(B115200));
  const auto slow = std::find(speeds.begin(), speeds.end(), static_cast<speed_t>(B9600));
  ASSERT_NE(fast, speeds.end());
  ASSERT_NE(slow, speeds.end());
  // The 115200 entry must come before the 9600 one: the fingerprint is read fast first, then the
  // port is slowed for programming.
  EXPECT_LT(fast, slow);
  EXPECT_EQ(FlashAt(chip.rom().flash(), 0, imageA.size()), imageA);
}

// A 4-byte block between the two real ones ends the list of blocks to write: nothing at 0x8000 or
// SECOND_BLOCK is written, and only block 1's 4100 bytes are counted.
TEST_F(LpcRecovery, AFourByteImageEndsTheBlocksToWrite) {
  birdgen::Builder b;
  b.encodedFirmware(0, imageA, Key()).encodedFirmware(0x8000, Bytes{1, 2, 3, 4}, Key());
  b.encodedFirmware(SECOND_BLOCK, imageB, Key());
  store.put(SERIAL, "1300.bird", b.file());
  LpcRomOnPty chip(config);

  ASSERT_TRUE(Recover(chip.port())) << Joined(display.errors);
  const kvsim::LpcBytes flash = chip.rom().flash();
  EXPECT_EQ(FlashAt(flash, 0, imageA.size()), imageA);
  EXPECT_TRUE(AllErased(FlashAt(flash, 0x8000, 0x100)));
  EXPECT_TRUE(AllErased(FlashAt(flash, SECOND_BLOCK, imageB.size())));
  EXPECT_TRUE(Shows(display.infos, "Transferred 1 blocks, 4100 total bytes"))
      << Joined(display.infos);
}

// With a 4-byte first block there is nothing to write at all, so the run fails before the erase
// and before the chip is started.
TEST_F(LpcRecovery, AFileThatWouldWriteNothingFailsAndLeavesTheChipAlone) {
  birdgen::Builder b;
  b.encodedFirmware(0, Bytes{1, 2, 3, 4}, Key()).encodedFirmware(SECOND_BLOCK, imageB, Key());
  store.put(SERIAL, "1300.bird", b.file());
  LpcRomOnPty chip(config);

  EXPECT_FALSE(Recover(chip.port()));
  EXPECT_EQ(display.errors,
            std::vector<std::string>{"No firmware blocks to write to the chip on " + chip.port()});
  // Exact erase command the chip records; its absence shows the flash was never erased.
  EXPECT_FALSE(Ran(chip.rom().commands(), "E 0 29"));
  EXPECT_FALSE(chip.rom().running());
  EXPECT_FALSE(Shows(display.infos, "Rebooting Device"));
  EXPECT_TRUE(EndsWithTheTime());
}

// The refuse entry makes the chip decline the echo command "A 1", which is sent after the flash is
// written, so the data is in place but the start command never follows.
TEST_F(LpcRecovery, AChipThatWillNotSwitchItsEchoBackOnIsNotStartedAndTheRecoveryFails) {
  store.put(SERIAL, "1300.bird", Firmware().file());
  config.refuse.push_back({"A 1", 12});
  LpcRomOnPty chip(config);

  EXPECT_FALSE(Recover(chip.port()));
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.errors[0].rfind("Recovery Error transfering data to device ==> [", 0), 0u)
      << display.errors[0];
  // The flash holds the firmware, but the chip was not started.
  EXPECT_EQ(FlashAt(chip.rom().flash(), 0, imageA.size()), imageA);
  EXPECT_FALSE(chip.rom().running());
  EXPECT_FALSE(Shows(display.infos, "Rebooting Device"));
  EXPECT_TRUE(EndsWithTheTime());
}

// Each row refuses one step by its command prefix and checks that the single error starts with
// that step's message and names the port.
TEST_F(LpcRecovery, AFailedStepNamesTheStepAndThePort) {
  const struct {
    const char* prefix;
    const char* message;
  } cases[] = {
      {"U ", "Could not unlock the flash of the chip on "},
      {"E ", "Could not erase the flash of the chip on "},
      {"C ", "Could not copy "},
  };
  for (const auto& c : cases) {
    // A copy per row keeps refusals from piling up in config across iterations.
    kvsim::LpcConfig refusing = config;
    refusing.refuse.push_back({c.prefix, 12});
    // Stored again on every row so each fresh chip has the same file to recover with.
    store.put(SERIAL, "1300.bird", Firmware().file());
    LpcRomOnPty chip(refusing);
    display.errors.clear();
    EXPECT_FALSE(Recover(chip.port())) << c.prefix;
    ASSERT_EQ(display.errors.size(), 1u) << c.prefix;
    EXPECT_EQ(display.errors[0].rfind(c.message, 0), 0u) << display.errors[0];
    EXPECT_NE(display.errors[0].find(chip.port()), std::string::npos) << display.errors[0];
    EXPECT_FALSE(chip.rom().running());
  }
}

// A given path skips the server altogether, so build 999 is never looked up and no request is
// recorded.
TEST_F(LpcRecovery, AGivenFileNeedsNoServerAndTheBuildArgumentHasNoEffect) {
  const std::string path = root.file("given.bird");
  ASSERT_TRUE(Firmware().write(path));
  LpcRomOnPty chip(config);

  ASSERT_TRUE(Recover(chip.port(), 999, 0, path)) << Joined(display.errors);
  EXPECT_TRUE(server.targets().empty());
  EXPECT_EQ(FlashAt(chip.rom().flash(), 0, imageA.size()), imageA);
  ASSERT_FALSE(display.infos.empty());
  EXPECT_EQ(display.infos[0], "Recovering from Birdfile: " + path);
}

// 1250 replaces the server's 1300, but the recovery information is still asked for, and the
// 512-byte image of 1250.bird is what reaches the flash.
TEST_F(LpcRecovery, TheBuildArgumentReplacesTheServersBuild) {
  store.put(SERIAL, "1300.bird", Firmware().file());
  Bytes other = birdgen::PatternBytes(512, 53);
  birdgen::Builder b;
  b.encodedFirmware(0, other, Key());
  store.put(SERIAL, "1250.bird", b.file());
  LpcRomOnPty chip(config);

  ASSERT_TRUE(Recover(chip.port(), 1250)) << Joined(display.errors);
  EXPECT_TRUE(AskedForRecoveryInformation());
  EXPECT_EQ(FlashAt(chip.rom().flash(), 0, other.size()), other);
  EXPECT_TRUE(Shows(display.infos, "Recovering firmware with build: 1250"))
      << Joined(display.infos);
}

// A stored file that no road can recover with is known only after the fingerprint: the
// message says the chip was only asked for its serial number.
TEST_F(LpcRecovery, AnUnfitStoredFileIsRefusedBeforeTheFlashIsTouched) {
  // The offsets make the file personalisable; empty has a firmware block with no bytes. Both must
  // be refused after the fingerprint only.
  birdgen::Builder personalisable = Firmware();
  personalisable.offsets(0x100, 0x200);
  birdgen::Builder empty;
  empty.firmware(0, {}).descriptor({"1300", "2.15.3", "0012ABCD", "Alder"});
  const struct {
    Bytes file;
    const char* refusal;
  } rows[] = {
      {personalisable.file(), "is personalisable; Updater does not support offline recovery"},
      {empty.file(), "holds no firmware image"},
  };
  // A fresh chip per row, so "N" being its only command proves the fingerprint read was all that
  // happened.
  for (const auto& row : rows) {
    store.put(SERIAL, "1300.bird", row.file);
    LpcRomOnPty chip(config);
    display.errors.clear();
    EXPECT_FALSE(Recover(chip.port()));
    EXPECT_EQ(display.errors,
              std::vector<std::string>{
                  "Bird file " + store.directory(SERIAL) + "/1300.bird " + row.refusal +
                  "; the chip on " + chip.port() +
                  " was only asked for its serial number, nothing was written to the flash. "
                  "Recover it with -f FILE or -b BUILD"});
    // Unlike a failure during programming, this refusal comes before the update-time line is
    // shown.
    EXPECT_FALSE(EndsWithTheTime());
    EXPECT_EQ(chip.rom().commands(), std::vector<std::string>{"N"}) << row.refusal;
  }
}

// Both a refusal and a status line with no serial or build count as missing recovery information.
TEST_F(LpcRecovery, WithoutRecoveryInformationNothingIsWritten) {
  const char* answers[] = {"no\n", "ok\n"};
  for (const char* answer : answers) {
    ASSERT_TRUE(server.setBody("fix", answer));
    LpcRomOnPty chip(config);
    display.errors.clear();
    EXPECT_FALSE(Recover(chip.port())) << answer;
    EXPECT_EQ(
        display.errors,
        std::vector<std::string>{"Failed to retrieve recovery information from Zentrova server"})
        << answer;
    // Only the fingerprint command reached the chip before the run stopped.
    EXPECT_EQ(chip.rom().commands(), std::vector<std::string>{"N"}) << answer;
  }
}

// The stored body is not zlib, and the bird fault makes the server refuse a download, so no
// loadable file can be had.
TEST_F(LpcRecovery, AStoredFileThatDoesNotLoadFails) {
  store.put(SERIAL, "1300.bird", birdgen::NonZlibBody(300, 3));
  ASSERT_TRUE(server.addFault("bird", "no"));
  LpcRomOnPty chip(config);
  EXPECT_FALSE(Recover(chip.port()));
  ASSERT_FALSE(display.errors.empty());
  EXPECT_EQ(display.errors.back(), "Failed to load bird file");
  EXPECT_EQ(chip.rom().commands(), std::vector<std::string>{"N"});
}

// Nothing is stored under SERIAL, so build 1300 must come from the server before any flashing.
TEST_F(LpcRecovery, AMissingBuildIsDownloadedFirst) {
  const std::string served = root.file("served.bird");
  ASSERT_TRUE(Firmware().write(served));
  ASSERT_TRUE(server.setBirdFile(served));
  LpcRomOnPty chip(config);

  ASSERT_TRUE(Recover(chip.port())) << Joined(display.errors);
  EXPECT_TRUE(Shows(display.infos, "Downloading firmware build 1300")) << Joined(display.infos);
  EXPECT_EQ(FlashAt(chip.rom().flash(), 0, imageA.size()), imageA);
}

// Build 0 in the answer means the latest build; the downloaded file is kept under the number the
// download reports, and that number is the one shown.
TEST_F(LpcRecovery, BuildZeroTakesTheFileUnderTheNumberTheDownloadReturns) {
  ASSERT_TRUE(server.setBody("fix", "ok\n0012ABCD\n0\n"));
  const std::string served = root.file("served.bird");
  ASSERT_TRUE(Firmware().write(served));
  ASSERT_TRUE(server.setBirdFile(served));
  LpcRomOnPty chip(config);

  ASSERT_TRUE(Recover(chip.port())) << Joined(display.errors);
  // The stand-in's latest build is 1234.
  EXPECT_TRUE(Shows(display.infos, "Recovering firmware with build: 1234"))
      << Joined(display.infos);
  EXPECT_FALSE(ReadText(store.directory(SERIAL) + "/1234.bird").empty());
  EXPECT_EQ(FlashAt(chip.rom().flash(), 0, imageA.size()), imageA);
}

// A loader is stored under kDeadDead, so the only thing missing is an answer on the port; without
// it no server request is made and no time line is shown.
TEST_F(Recovery, WithoutAFingerprintNothingElseHappens) {
  store.put(kDeadDead, "77.bird", LoaderFile().bytes());
  store.settings(kDeadDead, "LATEST_DOWNLOAD=77.bird\n");
  SilentPort port;
  EXPECT_FALSE(Recover(port.port()));
  ASSERT_FALSE(display.errors.empty());
  EXPECT_EQ(display.errors.back(), "Could not get Device Identifier");
  EXPECT_FALSE(AskedForRecoveryInformation());
  EXPECT_FALSE(EndsWithTheTime());
}

// The i.MX road on a port that another process took after the LPC road let it go: the port is
// named as busy, and neither a byte nor a setting reaches it.
TEST_F(Recovery, TheImxRoadOnAPortAnotherProcessHoldsNamesItAndSendsNothing) {
  store.put(kDeadDead, "77.bird", LoaderFile().bytes());
  store.settings(kDeadDead, "LATEST_DOWNLOAD=77.bird\n");
  // makeRaw runs before the snapshot, so the comparison below is against the raw settings the test
  // set.
  PtyPair pty;
  ASSERT_TRUE(PtyPair::makeRaw(pty.slave()));
  // flock locks belong to an open file description; the updater opens the port anew, so its
  // non-blocking lock fails even inside this process.
  ASSERT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), 0);
  const termios before = TerminalSettingsOf(pty.slave());

  Updater updater(server.baseUrl().c_str(), root.path().c_str(), display);
  Fingerprint fingerprint;
  // Called directly with the pty's slave name, so only the i.MX fingerprint road is exercised.
  EXPECT_FALSE(
      _get_fingerprint_imx(display, updater, pty.slaveName(), 0, "", fingerprint, false, true));
  EXPECT_EQ(display.errors, std::vector<std::string>{"Serial port " + pty.slaveName() +
                                                     " is in use by another process; nothing "
                                                     "was sent to it"});
  // One byte with a QUIET_MS wait: an empty read means nothing reached the port in that time.
  EXPECT_EQ(pty.read(1, QUIET_MS), "");
  ExpectSameTerminalSettings(TerminalSettingsOf(pty.slave()), before);
}

// An i.MX chip on USB whose recovery loader is stored under the serial number the recovery
// is given (or the default one), and the module's firmware stored under the server's answer.
class ImxRecovery : public Recovery {
 protected:
  // The loader file and its LATEST_DOWNLOAD setting go under loaderSerial; the module firmware,
  // two plain blocks, goes under SERIAL as 1300.bird.
  void StoreFiles(uint32_t loaderSerial) {
    store.put(loaderSerial, "77.bird", LoaderFile().bytes());
    store.settings(loaderSerial, "LATEST_DOWNLOAD=77.bird\n");
    birdgen::Builder b;
    b.firmware(kFirmwareAddress, image).firmware(0x00020000, tail);
    b.descriptor({"1300", "2.15.3", "0012ABCD", "Alder"});
    store.put(SERIAL, "1300.bird", b.file());
  }

  Bytes image = birdgen::PatternBytes(1800, 61);
  Bytes tail = birdgen::PatternBytes(300, 62);
};

TEST_F(ImxRecovery, TheFirmwareGoesThroughTheStartedLoaderIntoTheModulesFlash) {
  StoreFiles(kDeadDead);
  LoaderOnUsb loader;
  auto rom = PlugImxRom(&loader);

  // "USB" as the port name takes the USB road to the plugged ROM.
  ASSERT_TRUE(Recover("USB")) << Joined(display.errors);
  const kvsim::SimMemory flash = loader.flash();
  // Both blocks must land at their own addresses in the loader's flash.
  EXPECT_EQ(flash.read(kFirmwareAddress, image.size()), image);
  EXPECT_EQ(flash.read(0x00020000, tail.size()), tail);
  // jumped() shows the ROM started the loader.
  EXPECT_TRUE(rom->jumped());
  EXPECT_TRUE(AskedForRecoveryInformation());
  EXPECT_TRUE(EndsWithTheTime());
  EXPECT_TRUE(display.errors.empty()) << Joined(display.errors);
}

TEST_F(ImxRecovery, ALoaderUnderTheDefaultSerialNumberIsTakenWhenAnotherIsGiven) {
  StoreFiles(OTHER_SERIAL);
  LoaderOnUsb loader;  // shows 0xDEADDEAD
  auto rom = PlugImxRom(&loader);

  ASSERT_TRUE(Recover("USB", 0, OTHER_SERIAL)) << Joined(display.errors);
  EXPECT_EQ(loader.flash().read(kFirmwareAddress, image.size()), image);
}

// A stored file the loader would be left with nothing to flash from: no firmware block at
// all, or firmware blocks that hold their load address and no byte of image. It is known only
// once the server named the module, after the recovery loader was started: the message says
// so, and the loader is sent nothing more.
struct UnusableFile {
  // Used as the test-name suffix in the instantiation below.
  const char* name;
  size_t emptyFirmwareBlocks;  // none: a file of a loader block only
  const char* refusal;         // what the message says the file holds
};

class ImxUnusableFile : public ImxRecovery, public ::testing::WithParamInterface<UnusableFile> {};

// StoreFiles stores the loader first; the 1300.bird it wrote is then replaced by the unusable
// file.
TEST_P(ImxUnusableFile, IsRefusedSayingTheLoaderRunsAndTheFlashIsUntouched) {
  StoreFiles(kDeadDead);
  birdgen::Builder b;
  // With no firmware blocks, a loader block keeps the file from being empty of blocks altogether.
  if (GetParam().emptyFirmwareBlocks == 0) b.loader(kLoaderAddress, birdgen::PatternBytes(64, 1));
  for (size_t i = 0; i < GetParam().emptyFirmwareBlocks; ++i)
    b.firmware(kFirmwareAddress + static_cast<uint32_t>(SECOND_BLOCK * i), {});
  b.descriptor({"1300", "2.15.3", "0012ABCD", "Alder"});
  store.put(SERIAL, "1300.bird", b.file());
  LoaderOnUsb loader;
  auto rom = PlugImxRom(&loader);

  EXPECT_FALSE(Recover("USB"));
  EXPECT_EQ(display.errors,
            std::vector<std::string>{
                "Bird file " + store.directory(SERIAL) + "/1300.bird holds " + GetParam().refusal +
                LoaderLeftRunning(true) +
                ". Recover it with -d 0012ABCD -f FILE or -b BUILD"});
  // The loader was started, yet the flash stays empty and no upgrade command reached the module.
  EXPECT_TRUE(rom->jumped());
  EXPECT_TRUE(loader.flash().empty());
  EXPECT_TRUE(update_test::ReceivedCommands(loader.module(), update_test::kUpgradeCommand).empty());
}

INSTANTIATE_TEST_SUITE_P(Files, ImxUnusableFile,
                         ::testing::Values(UnusableFile{"NoFirmwareBlock", 0, "no firmware blocks"},
                                           UnusableFile{"OneEmptyBlock", 1, "no firmware image"},
                                           UnusableFile{"TwoEmptyBlocks", 2, "no firmware image"}),
                         [](const auto& row) { return std::string(row.param.name); });

// The fault fires on every prepare, so no retry inside the transfer can get past it.
TEST_F(ImxRecovery, AFirmwareTransferTheLoaderRefusesFails) {
  StoreFiles(kDeadDead);
  LoaderOnUsb loader;
  loader.module().withParts([](kvsim::ModuleParts& parts) {
    parts.upgrade->setFault(kvsim::UpgradeFault::PrepareError, kvsim::kEvery);
    return 0;
  });
  auto rom = PlugImxRom(&loader);

  EXPECT_FALSE(Recover("USB"));
  ASSERT_FALSE(display.errors.empty());
  EXPECT_EQ(display.errors.back(), "Failed to transfer firmware" + LoaderLeftRunning(true));
  EXPECT_TRUE(EndsWithTheTime());
}

// Every failure once the recovery loader was started (by the fingerprint) names it: the ROM no
// longer listens, so a new try fails until the module is power-cycled. That nothing was
// written to the flash is said exactly where no firmware byte went to the loader.
struct Scene {
  // The table rows hold plain function pointers that cannot capture, so Scene hands them the
  // fixture members they change.
  kvsim::SimUpdateServer& server;
  StoreDir& store;
  LoaderOnUsb& loader;
  const TempDir& root;
};

struct AfterTheLoader {
  const char* name;
  void (*arrange)(Scene&);
  const char* failure;  // how the message begins
  // True when the message must say nothing was written and no firmware chunk may reach the loader.
  bool flashUntouched;
};

// Lets gtest print a row by its name in failure messages.
void PrintTo(const AfterTheLoader& row, std::ostream* os) { *os << row.name; }

// Arms the upgrade part to fail with fault on every attempt.
void ArmLoader(LoaderOnUsb& loader, kvsim::UpgradeFault fault) {
  loader.module().withParts([fault](kvsim::ModuleParts& parts) {
    parts.upgrade->setFault(fault, kvsim::kEvery);
    return 0;
  });
}

// Removes the stored build so the recovery must download it. An ASSERT here returns only from this
// helper, so the test checks HasFatalFailure afterwards.
void ForgetStoredBuild(Scene& scene) {
  ASSERT_EQ(unlink((scene.store.directory(SERIAL) + "/1300.bird").c_str()), 0);
}

const AfterTheLoader kAfterTheLoader[] = {
    {"RecoveryInformationRefused",
     [](Scene& scene) { ASSERT_TRUE(scene.server.setBody("fix", "no\n")); },
     "Failed to retrieve recovery information from Zentrova server", true},
    {"RecoveryInformationFailing",
     [](Scene& scene) { ASSERT_TRUE(scene.server.addFault("fix", "status 500")); },
     "Failed to retrieve recovery information from Zentrova server", true},
    {"ServerUnreachable", [](Scene& scene) { ASSERT_TRUE(scene.server.refuseConnections()); },
     "Failed to retrieve recovery information from Zentrova server", true},
    {"LatestBuildDownloadFailing",
     [](Scene& scene) {
       // Build 0 forces a download of the latest build, which the bird fault then fails.
       ASSERT_TRUE(scene.server.setBody("fix", "ok\n0012ABCD\n0\n"));
       ASSERT_TRUE(scene.server.addFault("bird", "status 500"));
     },
     "Failed to load bird file", true},
    {"BuildDownloadFailing",
     [](Scene& scene) {
       ForgetStoredBuild(scene);
       ASSERT_TRUE(scene.server.addFault("bird", "status 500"));
     },
     "Failed to load bird file", true},
    {"DownloadedFileNotLoadable",
     [](Scene& scene) {
       // The served file is not zlib, so the download succeeds but the file does not load.
       ForgetStoredBuild(scene);
       const std::string served = scene.root.file("served.bird");
       ASSERT_TRUE(birdgen::WriteFile(served, birdgen::NonZlibBody(300, 3)));
       ASSERT_TRUE(scene.server.setBirdFile(served));
     },
     "Failed to load bird file", true},
    {"StoredFileNotLoadable",
     [](Scene& scene) {
       // The stored file does not load and the server refuses the download, so neither source
       // gives a usable file.
       scene.store.put(SERIAL, "1300.bird", birdgen::NonZlibBody(300, 3));
       ASSERT_TRUE(scene.server.addFault("bird", "no"));
     },
     "Failed to load bird file", true},
    {"IdentifierUnreadable",
     [](Scene& scene) {
       // The store part answers the unique-identifier read with an error code on every try.
       scene.loader.module().withParts([](kvsim::ModuleParts& parts) {
         parts.store->setFault(kSystemCommand, 0, kUniqueIdOption, kvsim::UeiFault::ErrorCode,
                               kvsim::kEvery, 9);
         return 0;
       });
     },
     "Could not read identifier word 0 from the recovery loader ==> ", true},
    {"FirmwareBlockSizeZero",
     [](Scene& scene) { ArmLoader(scene.loader, kvsim::UpgradeFault::BlockSizeZero); },
     "Failed to transfer firmware", true},
    {"FirmwareSumMismatch",
     [](Scene& scene) { ArmLoader(scene.loader, kvsim::UpgradeFault::SumMismatch); },
     "Failed to transfer firmware", false},
};

class ImxFailureAfterTheLoader : public ImxRecovery,
                                 public ::testing::WithParamInterface<AfterTheLoader> {};

TEST_P(ImxFailureAfterTheLoader, SaysTheLoaderRunsAndWhetherTheFlashIsUntouched) {
  // A chunk may arrive as either packet kind; both are checked to know whether firmware was sent.
  constexpr uint8_t DATA = kvsim::kUpgradeData;  // a firmware chunk as a DATA packet
  constexpr uint8_t DATA_UEI = kvsim::kUpgradeDataUei | 0x80;  // or set as a UEI byte string
  StoreFiles(kDeadDead);
  LoaderOnUsb loader;
  Scene scene{server, store, loader, root};
  GetParam().arrange(scene);
  // Stops here when an ASSERT inside arrange failed, since that only returned from the arrange
  // function.
  if (HasFatalFailure()) return;
  auto rom = PlugImxRom(&loader);

  EXPECT_FALSE(Recover("USB"));
  EXPECT_TRUE(rom->jumped());
  const std::string end = LoaderLeftRunning(GetParam().flashUntouched);
  const std::string failure = GetParam().failure;
  // The size check keeps compare from starting before the string's beginning; the message must
  // start with the row's failure and end with the loader text.
  const auto shown = std::find_if(display.errors.begin(), display.errors.end(), [&](const auto& e) {
    return e.rfind(failure, 0) == 0 && e.size() >= failure.size() + end.size() &&
           e.compare(e.size() - end.size(), end.size(), end) == 0;
  });
  EXPECT_NE(shown, display.errors.end()) << Joined(display.errors);
  const bool chunkSent = !update_test::ReceivedRequests(loader.module(), DATA).empty() ||
                         !update_test::ReceivedRequests(loader.module(), DATA_UEI).empty();
  // Whether any chunk reached the module must agree with what the message says about the flash.
  EXPECT_EQ(chunkSent, !GetParam().flashUntouched);
}

INSTANTIATE_TEST_SUITE_P(Failures, ImxFailureAfterTheLoader, ::testing::ValuesIn(kAfterTheLoader),
                         [](const auto& row) { return std::string(row.param.name); });

// The whole i.MX serial road against each way a ROM may take the LPC probe's byte and a
// command it does not know.
class ImxSerialRecovery : public ImxRecovery, public ::testing::WithParamInterface<ImxLineRom> {};

// The loader goes to the ROM over a pty in two loads, loaderA then loaderB, before the firmware
// travels through the started loader.
TEST_P(ImxSerialRecovery, TheFirmwareReachesTheFlashWhateverTheRomDoesWithTheProbeByte) {
  StoreFiles(kDeadDead);
  LoaderOnUsb loader;
  ImxRomOnPty rom(&loader, GetParam().config());

  ASSERT_TRUE(Recover(rom.port())) << Joined(display.errors);
  const kvsim::SimMemory flash = loader.flash();
  EXPECT_EQ(flash.read(kFirmwareAddress, image.size()), image);
  EXPECT_EQ(flash.read(0x00020000, tail.size()), tail);
  const LoaderFile loaderFile;
  const std::vector<kvsim::SdpLoad> loads = rom.rom().loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].bytes, loaderFile.loaderA);
  EXPECT_EQ(loads[1].bytes, loaderFile.loaderB);
  EXPECT_TRUE(rom.rom().jumped());
  // The ROM's commands are checked against the road's expected commands for this ROM's way of
  // taking the probe byte.
  ExpectCommandsOnTheGrid(rom.rom(), GetParam(), LoaderRoadCommands());
  EXPECT_TRUE(AskedForRecoveryInformation());
  EXPECT_TRUE(EndsWithTheTime());
  EXPECT_TRUE(display.errors.empty()) << Joined(display.errors);
}

// ImxLineRomName turns each ROM variant into its test-name suffix.
INSTANTIATE_TEST_SUITE_P(Roms, ImxSerialRecovery, ::testing::ValuesIn(ImxLineRoms()),
                         ImxLineRomName);

}  // namespace
