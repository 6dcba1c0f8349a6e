// The ISP client against the stand-in ISP ROM on a pty: the fingerprint dialogue, data
// through the chip's RAM, and programming firmware blocks into its flash, compared with the
// chip's flash dump; silent, noisy, slow and refusing chips.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NXPSerialClass.h"
#include "lpc_test_support.h"
#include "sim_lpc_server.h"

namespace {

using kvsim::LpcBytes;
using kvsim::LpcConfig;
using kvsim::LpcIspServer;
using lpctest::Clock;
using lpctest::MsSince;

// Old flash holds 0x00 rather than the 0xFF of erased flash, so leftovers of the old firmware show
// up in the comparison.
constexpr uint8_t kOldFirmware = 0x00;  // flash contents before a recovery
// The client's WRITE_ADDRESS; the RAM tests write there and read back from it.
constexpr uint32_t kRam = NXPSerialClass::WRITE_ADDRESS;

// A firmware block as the tests build it: a flash address and the block's own bytes.
struct Block {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// Each NXPFlashBlock points into its Block's bytes without copying them, so the Block vector must
// outlive the returned list for as long as ProgramFlash runs.
std::vector<NXPFlashBlock> AsFlashBlocks(const std::vector<Block>& blocks) {
  std::vector<NXPFlashBlock> list;
  for (const Block& block : blocks)
    list.push_back(NXPFlashBlock{block.address, block.bytes.data(),
                                 static_cast<uint32_t>(block.bytes.size())});
  return list;
}

// The flash after a programming: erased but for the blocks.
LpcBytes Expected(const std::vector<Block>& blocks) {
  // Precondition: each block's address plus size is at most kLpcFlashSize, since the copy below
  // does not check it.
  LpcBytes flash(kvsim::kLpcFlashSize, 0xFF);
  for (const Block& block : blocks)
    std::copy(block.bytes.begin(), block.bytes.end(), flash.begin() + block.address);
  return flash;
}

// The first offset where two flash images differ, for readable failures.
std::string FirstDifference(const LpcBytes& a, const LpcBytes& b) {
  // Compares only the common length. With no difference there, equal sizes give "same".
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) {
      char text[64];
      snprintf(text, sizeof text, "differ at 0x%05zX: %02X != %02X", i, a[i], b[i]);
      return text;
    }
  }
  return a.size() == b.size() ? "same" : "sizes differ";
}

// Returns a reference to a static vector, so the blocks, and the pointers AsFlashBlocks takes into
// them, stay valid in every test. 5001 is 4096 plus 905.
const std::vector<Block>& ThreeBlocks() {
  // A first block whose last chunk is short and not a multiple of 4, one of 4 KiB and 4
  // bytes, one near the end of the flash.
  static const std::vector<Block> blocks = {
      {0x00000, lpctest::Pattern(5001, 1)},
      {0x10000, lpctest::Pattern(4100, 2)},
      {0x7F000, lpctest::Pattern(300, 3)},
  };
  return blocks;
}

// Progress listener that records each callback as text, so a test can check order and values. The
// fraction is printed by std::to_string with six decimals, so a whole block reads "progress
// 1.000000".
struct Recorded : NXPFlashProgress {
  std::vector<std::string> events;
  void blockStarted(int number, int count, uint32_t size, uint32_t address) override {
    events.push_back("start " + std::to_string(number) + "/" + std::to_string(count) + " " +
                     std::to_string(size) + "@" + std::to_string(address));
  }
  void blockProgress(double fraction) override {
    events.push_back("progress " + std::to_string(fraction));
  }
  void blockFinished() override { events.push_back("finished"); }
};

// slack is declared first, so it is made before the client and restored last, after the client and
// LpcIspServer are gone. SetUp makes the pty slave raw before either side uses it.
class LpcChip : public ::testing::Test {
 protected:
  void SetUp() override { PtyPair::makeRaw(pty.slave()); }

  // Starts the stand-in and connects the client at baud; with sync, also synchronises.
  void start(const LpcConfig& config, bool sync = true, uint32_t paceBaud = 0,
             uint32_t baud = lpctest::kBaud) {
    // The server runs on the master side. paceBaud is passed straight through, and only the paced
    // test sets it.
    chip = std::make_unique<LpcIspServer>(pty.master(), config, paceBaud);
    // A failing ASSERT here returns from start() alone. The test body then goes on and fails on
    // its own checks.
    ASSERT_TRUE(chip->start());
    ASSERT_EQ(lpc.Connect(pty.slaveName().c_str(), baud), aErrNone);
    if (sync) {
      ASSERT_EQ(lpc.Sync(), aErrNone);
    }
  }

  // Default configuration, but with the flash filled with kOldFirmware.
  static LpcConfig OldFirmware() {
    LpcConfig config;
    config.flashFill = kOldFirmware;
    return config;
  }

  lpctest::StandInAnswerSlack slack;  // narrowed by the tests that time a deadline
  PtyPair pty;
  std::unique_ptr<LpcIspServer> chip;
  NXPSerialClass lpc;
};

// Words 0 and 3 get distinct values so a mix-up of word order shows. The recorded commands hold
// only N, so the synchronisation in start() is not counted among them.
TEST_F(LpcChip, FingerprintDialogueReadsTheFourSerialNumberWords) {
  LpcConfig config;
  config.serial[0] = 0xDEADBEEF;
  config.serial[3] = 7;
  start(config);
  ASSERT_EQ(lpc.GetDeviceID(), aErrNone);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(lpc.deviceId[k], config.serial[k]);
  EXPECT_EQ(chip->commands(), (std::vector<std::string>{"N"}));
}

// With noise set, both the N dialogue and the part number must still come through intact.
TEST_F(LpcChip, NoiseBeforeEveryAnswerIsDropped) {
  LpcConfig config;
  config.noise = 5;
  start(config);
  ASSERT_EQ(lpc.GetDeviceID(), aErrNone);
  EXPECT_EQ(lpc.deviceId[1], config.serial[1]);
  long part = 0;
  EXPECT_EQ(lpc.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, static_cast<long>(kvsim::kLpcDefaultPartId));
}

// With the slack narrowed, Sync must fail with aErrNotReady in under 600 ms, and the server must
// have received only the "?".
TEST_F(LpcChip, ASilentChipFailsTheSynchronisationAtOnce) {
  LpcConfig config;
  config.silent = true;
  start(config, false);
  slack.narrow();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(lpc.Sync(), aErrNotReady);
  EXPECT_LT(MsSince(start), 600);
  EXPECT_EQ(chip->received(), "?");
}

// After a normal synchronisation the server goes silent and babbles, so the port yields only
// garbage. Each call must fail and leave deviceId[0] at 0, and both together must end within 2000
// ms.
TEST_F(LpcChip, APortThatOnlySendsGarbageEndsEveryCallWithinItsDeadline) {
  start(LpcConfig());
  chip->configure([](LpcConfig& c) { c.silent = true; });
  chip->setBabble(true);
  slack.narrow();
  const Clock::time_point start = Clock::now();
  EXPECT_NE(lpc.GetDeviceID(), aErrNone);
  EXPECT_EQ(lpc.deviceId[0], 0u);
  EXPECT_NE(lpc.Unlock(), aErrNone);
  EXPECT_LT(MsSince(start), 2000);
}

// Garbage from the start: Sync must fail rather than take it as an answer, and do so within 2000
// ms.
TEST_F(LpcChip, APortThatOnlySendsGarbageNeverSynchronises) {
  LpcConfig config;
  config.silent = true;
  start(config, false);
  chip->setBabble(true);
  slack.narrow();
  const Clock::time_point start = Clock::now();
  EXPECT_NE(lpc.Sync(), aErrNone);
  EXPECT_LT(MsSince(start), 2000);
}

// The server ignores N, so GetDeviceID returns aErrNotReady within 600 ms and leaves all four
// words at 0.
TEST_F(LpcChip, ACommandTheChipNeverAnswersFailsOnceItsDeadlinePassed) {
  LpcConfig config;
  config.ignore = {"N"};
  start(config);
  slack.narrow();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(lpc.GetDeviceID(), aErrNotReady);
  EXPECT_LT(MsSince(start), 600);
  for (uint32_t word : lpc.deviceId) EXPECT_EQ(word, 0u);
}

// Unlock and prepare sector 3 first, so that only the slowness of the erase can fail the call. One
// sector at 1500 ms must then fail by the erase's own deadline, under 1200 ms.
TEST_F(LpcChip, AnEraseSlowerThanItsDeadlineFails) {
  LpcConfig config;
  config.eraseMsPerSector = 1500;  // far beyond what a sector may take
  start(config);
  ASSERT_EQ(lpc.Unlock(), aErrNone);
  ASSERT_EQ(lpc.Prepare(3, 3), aErrNone);
  slack.narrow();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(lpc.Erase(3, 3), aErrNotReady);
  EXPECT_LT(MsSince(start), 1200);
}

// Parameter true keeps the echo on; false turns it off with SetEcho first.
class LpcRam : public LpcChip, public ::testing::WithParamInterface<bool> {};

// 2048 bytes go to RAM and come back. The server's echo flag must end up as the parameter set it.
TEST_P(LpcRam, BytesWrittenToRamReadBackTheSame) {
  start(LpcConfig());
  if (!GetParam()) {
    ASSERT_EQ(lpc.SetEcho(false), aErrNone);
  }
  const std::vector<uint8_t> data = lpctest::Pattern(2048, 21);
  ASSERT_EQ(lpc.Write(kRam, 2048, data.data()), aErrNone);
  std::vector<uint8_t> back(2048, 0);
  ASSERT_EQ(lpc.Read(kRam, 2048, back.data()), aErrNone);
  EXPECT_EQ(back, data);
  EXPECT_EQ(chip->echo(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(EchoModes, LpcRam, ::testing::Bool(),
                         [](const auto& tp) { return std::string(tp.param ? "Echo" : "NoEcho"); });

// Both ends run at 9600 baud and the server is paced to that rate; 180 bytes make four uuencoded
// lines of 45. An elapsed time of at least 250 ms shows the pacing took effect, and GetDeviceID
// afterwards shows the line stayed in step.
TEST_F(LpcChip, APacedLineAtNineThousandSixHundredBaudStillMeetsEveryDeadline) {
  constexpr uint32_t kSlowBaud = 9600;
  start(LpcConfig(), true, kSlowBaud, kSlowBaud);
  slack.narrow();
  const std::vector<uint8_t> data = lpctest::Pattern(180, 4);  // four lines, all echoed
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(lpc.Write(kRam, 180, data.data()), aErrNone);
  // The echo alone is about 270 characters at 960 characters a second.
  EXPECT_GE(MsSince(start), 250);
  ASSERT_EQ(lpc.GetDeviceID(), aErrNone);
}

// Full run over ThreeBlocks on old firmware. The flash must equal the erased image plus the
// blocks, and the chip must run from 0 with echo back on. The first four commands unlock, prepare
// and erase sectors 0 to 29, and turn the echo off; the last two turn it on and start the chip.
// Each block reports progress 1.0 exactly once.
TEST_F(LpcChip, ProgrammingErasesTheOldFirmwareWritesEveryBlockAndStartsTheChip) {
  start(OldFirmware());
  Recorded progress;
  std::string message;
  ASSERT_EQ(lpc.ProgramFlash(AsFlashBlocks(ThreeBlocks()), &progress, &message), aErrNone)
      << message;
  EXPECT_EQ(message, "");

  const LpcBytes flash = chip->flash();
  EXPECT_TRUE(flash == Expected(ThreeBlocks())) << FirstDifference(flash, Expected(ThreeBlocks()));
  EXPECT_TRUE(chip->running());
  EXPECT_EQ(chip->startAddress(), 0u);
  EXPECT_TRUE(chip->echo());

  const std::vector<std::string> commands = chip->commands();
  ASSERT_GE(commands.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 4),
            (std::vector<std::string>{"U 23130", "P 0 29", "E 0 29", "A 0"}));
  EXPECT_EQ(std::vector<std::string>(commands.end() - 2, commands.end()),
            (std::vector<std::string>{"A 1", "G 0 T"}));

  ASSERT_FALSE(progress.events.empty());
  EXPECT_EQ(progress.events.front(), "start 1/3 5001@0");
  EXPECT_EQ(progress.events.back(), "finished");
  EXPECT_EQ(std::count(progress.events.begin(), progress.events.end(), "progress 1.000000"), 3);
}

// The chunk commands are those between the four opening and the two closing ones. The first chunk
// fills sector 1 at 4096. The RAM write for the six remaining bytes is 256 bytes, so the client
// sends the padding itself. The flash comparison needs those 250 bytes to end as 0xFF, not as the
// first chunk's bytes left in RAM.
TEST_F(LpcChip, EachChunkGoesThroughRamAndTheShortLastOneIsPaddedToItsCopyLength) {
  start(OldFirmware());
  // 4096 + 6 bytes at 0x1000: the second chunk is six bytes, not a multiple of 4, and the
  // staging RAM still holds the first chunk's bytes behind it.
  const std::vector<Block> blocks = {{0x1000, lpctest::Pattern(4102, 9)}};
  std::string message;
  ASSERT_EQ(lpc.ProgramFlash(AsFlashBlocks(blocks), nullptr, &message), aErrNone) << message;
  const LpcBytes flash = chip->flash();
  EXPECT_TRUE(flash == Expected(blocks)) << FirstDifference(flash, Expected(blocks));

  const std::vector<std::string> commands = chip->commands();
  const std::vector<std::string> chunks(commands.begin() + 4, commands.end() - 2);
  EXPECT_EQ(chunks, (std::vector<std::string>{"W 268439552 4096", "P 1 1", "C 4096 268439552 4096",
                                              "W 268439552 256", "P 2 2", "C 8192 268439552 256"}));
}

// The chunk covers 0xF00 to 0x1EFF, spanning sectors 0 and 1. commands[5] is the prepare that
// follows the four opening commands and the chunk's W.
TEST_F(LpcChip, AChunkAcrossASectorBoundaryPreparesBothSectors) {
  start(LpcConfig());
  const std::vector<Block> blocks = {{0xF00, lpctest::Pattern(4096, 5)}};
  std::string message;
  ASSERT_EQ(lpc.ProgramFlash(AsFlashBlocks(blocks), nullptr, &message), aErrNone) << message;
  const LpcBytes flash = chip->flash();
  EXPECT_TRUE(flash == Expected(blocks)) << FirstDifference(flash, Expected(blocks));
  const std::vector<std::string> commands = chip->commands();
  EXPECT_EQ(commands[5], "P 0 1");
}

// name labels the case, blocks is the image, and says is text the error message must contain.
struct BadBlocks {
  const char* name;
  std::vector<Block> blocks;
  const char* says;
};

void PrintTo(const BadBlocks& c, std::ostream* os) { *os << c.name; }

class LpcRefusedImage : public LpcChip, public ::testing::WithParamInterface<BadBlocks> {};

// A bad image must be refused with aErrParam before any command reaches the server, leaving the
// flash untouched. The message must name both the fault and the port.
TEST_P(LpcRefusedImage, IsRefusedBeforeAnythingIsErased) {
  start(OldFirmware());
  std::string message;
  EXPECT_EQ(lpc.ProgramFlash(AsFlashBlocks(GetParam().blocks), nullptr, &message), aErrParam);
  EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
  EXPECT_NE(message.find(pty.slaveName()), std::string::npos) << message;
  EXPECT_TRUE(chip->commands().empty());
  EXPECT_EQ(chip->flash(), LpcBytes(kvsim::kLpcFlashSize, kOldFirmware));
}

// Block numbers in messages count from 1. 0x180 is 384, not a multiple of 256. 0x7FF00 plus 512 is
// 0x80100. 0x0 plus 1024 is 0x400, past 0x300.
INSTANTIATE_TEST_SUITE_P(
    Images, LpcRefusedImage,
    ::testing::Values(
        BadBlocks{"NoBlocks", {}, "No firmware blocks"},
        BadBlocks{"EmptyBlock", {{0x0, lpctest::Pattern(64, 1)}, {0x2000, {}}}, "block 2"},
        BadBlocks{"Unaligned", {{0x180, lpctest::Pattern(64, 1)}}, "256-byte boundary"},
        // 300 bytes at 0x7FF00 are copied as 512 and would run past the flash.
        BadBlocks{"CopyPastTheEnd", {{0x7FF00, lpctest::Pattern(300, 1)}}, "does not fit"},
        BadBlocks{"OutsideTheFlash", {{0x80000, lpctest::Pattern(16, 1)}}, "does not fit"},
        // 0x2F0 bytes are copied as 1024 and reach into the next block.
        BadBlocks{"Overlapping",
                  {{0x0, lpctest::Pattern(0x2F0, 1)}, {0x300, lpctest::Pattern(16, 2)}},
                  "blocks 1 and 2 overlap"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// fault edits the server's configuration; result and says are the expected error and message text.
struct ChipFault {
  const char* name;
  std::function<void(LpcConfig&)> fault;
  aErr result;
  const char* says;
  bool programmed;  // the flash holds the blocks afterwards
};

void PrintTo(const ChipFault& c, std::ostream* os) { *os << c.name; }

class LpcFaultyChip : public LpcChip, public ::testing::WithParamInterface<ChipFault> {};

// Every fault must leave the chip not started. The 1000-byte block is in the flash only where
// programmed is set.
TEST_P(LpcFaultyChip, ProgrammingReportsTheFailedStepAndThePort) {
  LpcConfig config = OldFirmware();
  GetParam().fault(config);
  start(config);
  const std::vector<Block> blocks = {{0x0, lpctest::Pattern(1000, 8)}};
  std::string message;
  EXPECT_EQ(lpc.ProgramFlash(AsFlashBlocks(blocks), nullptr, &message), GetParam().result);
  EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
  EXPECT_FALSE(chip->running());
  if (GetParam().programmed)
    EXPECT_EQ(chip->flash(), Expected(blocks));
  else
    EXPECT_NE(chip->flash(), Expected(blocks));
}

// Each refused step gives aErrParam, resend at 3 gives aErrTimeout, and a copy never answered
// gives aErrNotReady.
INSTANTIATE_TEST_SUITE_P(
    Faults, LpcFaultyChip,
    ::testing::Values(
        ChipFault{"UnlockRefused",
                  [](LpcConfig& c) {
                    c.refuse = {{"U", 16}};
                  },
                  aErrParam, "Could not unlock", false},
        ChipFault{"PrepareRefused",
                  [](LpcConfig& c) {
                    c.refuse = {{"P 0 29", 11}};
                  },
                  aErrParam, "Could not prepare", false},
        ChipFault{"EraseRefused",
                  [](LpcConfig& c) {
                    c.refuse = {{"E", 9}};
                  },
                  aErrParam, "Could not erase", false},
        ChipFault{"WriteResentThreeTimes", [](LpcConfig& c) { c.resend = 3; }, aErrTimeout,
                  "into the RAM", false},
        ChipFault{"CopyRefused",
                  [](LpcConfig& c) {
                    c.refuse = {{"C", 9}};
                  },
                  aErrParam, "Could not copy", false},
        ChipFault{"CopyNeverAnswered", [](LpcConfig& c) { c.ignore = {"C"}; }, aErrNotReady,
                  "Could not copy", false},
        // The flash holds the firmware, but the chip cannot be started without its echo.
        ChipFault{"EchoNotBackOn",
                  [](LpcConfig& c) {
                    c.refuse = {{"A 1", 12}};
                  },
                  aErrParam, "Recovery Error transfering data to device ==> [2, aErrParam]", true}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A server fault that ProgramFlash must get through.
struct Tolerated {
  const char* name;
  std::function<void(LpcConfig&)> fault;
};

void PrintTo(const Tolerated& c, std::ostream* os) { *os << c.name; }

class LpcToleratedFault : public LpcChip, public ::testing::WithParamInterface<Tolerated> {};

// The same image and checks as the full run, with the fault applied: the flash must match and the
// chip must run.
TEST_P(LpcToleratedFault, ProgrammingStillSucceeds) {
  LpcConfig config = OldFirmware();
  GetParam().fault(config);
  start(config);
  std::string message;
  ASSERT_EQ(lpc.ProgramFlash(AsFlashBlocks(ThreeBlocks()), nullptr, &message), aErrNone) << message;
  const LpcBytes flash = chip->flash();
  EXPECT_TRUE(flash == Expected(ThreeBlocks())) << FirstDifference(flash, Expected(ThreeBlocks()));
  EXPECT_TRUE(chip->running());
}

// Refusing to turn the echo off is tolerated, and resend at 2 succeeds where 3 fails.
INSTANTIATE_TEST_SUITE_P(
    Faults, LpcToleratedFault,
    ::testing::Values(Tolerated{"EchoStaysOn",
                                [](LpcConfig& c) {
                                  c.refuse = {{"A 0", 12}};
                                }},
                      Tolerated{"TwoResends", [](LpcConfig& c) { c.resend = 2; }},
                      Tolerated{"NoiseBeforeAnswers", [](LpcConfig& c) { c.noise = 4; }},
                      // Thirty sectors at 40 ms: over a second for the erase of everything.
                      Tolerated{"SlowErase", [](LpcConfig& c) { c.eraseMsPerSector = 40; }}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A client that never connected has no port, so ProgramFlash returns aErrIO and fills in the
// message.
TEST_F(LpcChip, ProgrammingWithoutAnOpenPortIsRefused) {
  NXPSerialClass closed;
  std::string message;
  const std::vector<Block> blocks = {{0x0, lpctest::Pattern(16, 1)}};
  EXPECT_EQ(closed.ProgramFlash(AsFlashBlocks(blocks), nullptr, &message), aErrIO);
  EXPECT_FALSE(message.empty());
}

// Turns on the listed debug channels for the capture, and passes both progress and message as
// null. The checks look for the section heading, the dump of the unlock command, the start of a
// response dump, a line read with its result, and the transfer of the 100-byte block as 256 bytes.
TEST_F(LpcChip, TheLogFollowsTheProgrammingWithDumpsOfTheLines) {
  lpctest::LogCapture log(DEBUG_Updater | DEBUG_Network_Link | DEBUG_NXPSerial | DEBUG_NXPSerial_E |
                          DEBUG_NXPSerial_SR);
  start(LpcConfig());
  const std::vector<Block> blocks = {{0x0, lpctest::Pattern(100, 1)}};
  ASSERT_EQ(lpc.ProgramFlash(AsFlashBlocks(blocks), nullptr, nullptr), aErrNone);
  const std::string text = log.text();
  EXPECT_NE(text.find("\n\tUnlock Memory:\n"), std::string::npos);
  EXPECT_NE(text.find("Sending:[55 20 32 33 31 33 30 0D 0A] [U 23130  ]\n"), std::string::npos);
  EXPECT_NE(text.find("Response: [53 79 6E"), std::string::npos);
  EXPECT_NE(text.find("GetLine() Received: [30 0D 0A] [0  ] 3 term [aErrNone]\n"),
            std::string::npos);
  EXPECT_NE(text.find("Write() valid transfer of 256 of 256 (100%) bytes\n"), std::string::npos);
}

}  // namespace
