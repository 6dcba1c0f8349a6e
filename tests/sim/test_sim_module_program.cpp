// The stand-in module program, reached the way a host reaches a module: raw TCP sockets and
// raw pty descriptors, with its control channel through SimModuleProcess.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "sim_framing.h"
#include "sim_module_process.h"
#include "sim_uei.h"
#include "support.h"

namespace {

using kvsim::Bytes;
using kvsim::Direction;
using kvsim::SimModuleProcess;

// poll waits up to this long in each round of readBytes, so one call can take longer in total when
// bytes arrive slowly.
constexpr int kIoTimeoutMs = 5000;  // ms a test waits for bytes before it gives up

// Every test expects one kAnswer back for each kProbe the host writes, unless a knob or fault
// changes the answer.
const Bytes kProbe{0xAD, 0x00};
const Bytes kAnswer{0x02, 0x00};

// For example repeat(kProbe, 3) gives the six bytes of kProbe three times in a row; zero or fewer
// times gives an empty result.
Bytes repeat(const Bytes& bytes, int times) {
  Bytes all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), bytes.begin(), bytes.end());
  return all;
}

// Concatenates the parts in order, so expected outputs can be written as one packet per part.
Bytes join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor currently held before taking the new one, so reconnecting in a loop
  // leaks nothing; -1 means nothing is held.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Returns -1 when either socket() or connect() fails, so callers check a single value.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // htonl and htons put the address and port into network byte order as sockaddr_in requires.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Writes can be partial on sockets and ptys, so the loop resumes from done until every byte is
    // written; a zero or negative result gives up.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until count bytes came, the other side ended or kIoTimeoutMs passed; *error gets the
// errno of a failing read (0 otherwise).
Bytes readBytes(int fd, size_t count, int* error = nullptr) {
  Bytes bytes;
  if (error) *error = 0;
  while (bytes.size() < count) {
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error ends the read early with whatever arrived, which tests compare
    // against the expected bytes.
    if (poll(&p, 1, kIoTimeoutMs) <= 0) break;
    uint8_t chunk[4096];
    // The read is capped at the bytes still wanted, so no byte beyond count is taken from the
    // descriptor and lost to the next read.
    ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
    // Only a failing read sets *error; end of file (n == 0) leaves it 0, which is how the tests
    // tell a close from a reset.
    if (n < 0 && error) *error = errno;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

// Opens a pty slave the way the serial and node transports do: read-write, no controlling
// terminal.
int openSlave(const std::string& path) { return open(path.c_str(), O_RDWR | O_NOCTTY); }

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX] = {};
  // One byte is kept free in the buffer; a missing path or one that is not a symbolic link gives
  // an empty string.
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// --- Command line ---------------------------------------------------------------------------

TEST(SimModuleProgram, HelpListsEveryOptionKnobAndCommand) {
  // Runs the program and captures its standard output and exit status.
  RunResult run = RunProgram({KV_SIM_MODULE_BINARY, "--help"});
  ASSERT_TRUE(run.exitedWith(0)) << run.err;
  std::vector<std::string> words{"--tcp",
                                 "--pty",
                                 "--cobs",
                                 "--link",
                                 "--node",
                                 "--address",
                                 "--serial",
                                 "--echo",
                                 "--reply",
                                 "--silent",
                                 "--garbage-length",
                                 "--split-gap-ms",
                                 "--coalesce",
                                 "--flood",
                                 "--drop-after",
                                 "--drop-mode",
                                 "--return-ms",
                                 "HB <x>",
                                 "SEND <hex bytes>",
                                 "FLOOD <n>",
                                 "DROP close|reset",
                                 "SILENT on|off",
                                 "FAULT <name>",
                                 "DUMP",
                                 "QUIT",
                                 "--model",
                                 "--discovery",
                                 "--uei",
                                 "--build",
                                 "--version",
                                 "--name",
                                 "--features",
                                 "--uei-fault",
                                 "--behind",
                                 "--behind-silent",
                                 "--behind-missing",
                                 "UEIFAULT",
                                 "UEISET",
                                 "BEHIND ADDR present|silent|missing"};
  // Each module fault's command-line switch is its name with "--" in front, so the help must list
  // every entry of kAllFaults in that form.
  for (kvsim::Fault fault : kvsim::kAllFaults)
    words.push_back(std::string("--") + kvsim::faultName(fault));
  for (kvsim::UeiFault fault :
       {kvsim::UeiFault::WrongLength, kvsim::UeiFault::ErrorCode, kvsim::UeiFault::OtherAddress,
        kvsim::UeiFault::Late, kvsim::UeiFault::Duplicate, kvsim::UeiFault::OutOfSequence,
        kvsim::UeiFault::Silence})
    words.push_back(kvsim::ueiFaultName(fault));
  // Each word only has to appear somewhere in the help text; order and layout are not checked.
  for (const std::string& word : words) EXPECT_NE(run.out.find(word), std::string::npos) << word;
}

TEST(SimModuleProgram, BadCommandLinesAreRefused) {
  // Each argument list here must make the program exit with status 2 and write a message to
  // stderr.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--tcp"},
      {"--tcp", "70000"},
      {"--tcp", "0", "--cobs"},
      {"--tcp", "0", "--bogus"},
      {"--tcp", "0", "--odd-address", "some"},
      {"--pty", "--reply", "23"},
      {"--pty", "--drop-mode", "later"},
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> argv{KV_SIM_MODULE_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunResult run = RunProgram(argv);
    EXPECT_TRUE(run.exitedWith(2)) << testing::PrintToString(arguments) << ": " << run.err;
    EXPECT_FALSE(run.err.empty());
  }
}

// --- TCP ------------------------------------------------------------------------------------

// Six probes, cut as the host may cut them, against the knobs that shape the answers.
struct TcpCase {
  const char* name;
  std::vector<std::string> arguments;
  // Only zero versus non-zero matters: any non-zero value makes the test write one byte per write.
  size_t probesPerWrite;  // 0: all six in one write
  Bytes expected;
};

class SimModuleProgramTcp : public testing::TestWithParam<TcpCase> {};

TEST_P(SimModuleProgramTcp, AnswersSixProbes) {
  const TcpCase& c = GetParam();
  std::vector<std::string> arguments{"--tcp", "0"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  // "--tcp 0" comes first so the program picks a free port, which it announces in its ready line.
  SimModuleProcess sim(arguments);
  ASSERT_TRUE(sim.ready()) << sim.error();
  Fd link(connectLoopback(sim.port()));
  ASSERT_GE(link.get(), 0);

  Bytes probes = repeat(kProbe, 6);
  if (c.probesPerWrite == 0) {
    ASSERT_TRUE(writeAll(link.get(), probes));
  } else {
    // A single-byte write per call makes the module reassemble each two-byte probe from separate
    // reads.
    for (uint8_t byte : probes) ASSERT_TRUE(writeAll(link.get(), {byte}));  // one byte per write
  }
  // Exactly expected.size() bytes are read, so anything the module sends after them goes
  // unchecked.
  EXPECT_EQ(readBytes(link.get(), c.expected.size()), c.expected);
  // However the writes were cut, the record must show six whole probes coming in.
  EXPECT_TRUE(sim.awaitRecord(Direction::In, kProbe, 6));
}

// Expected lengths follow the knobs: GarbageOnce puts two garbage bytes before six answers (14
// bytes), while OddAddressOnce and OversizeLengthOnce change only the first of the six answers.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SimModuleProgramTcp,
    testing::Values(
        TcpCase{"Plain", {}, 0, repeat(kAnswer, 6)},
        TcpCase{"ProbesOneBytePerWrite", {}, 1, repeat(kAnswer, 6)},
        TcpCase{"Coalesced", {"--coalesce"}, 0, repeat(kAnswer, 6)},
        TcpCase{"SplitWithGaps", {"--split", "all", "--split-gap-ms", "1"}, 0, repeat(kAnswer, 6)},
        TcpCase{"OtherAddress", {"--address", "0x10"}, 0, repeat({0x10, 0x00}, 6)},
        TcpCase{
            "OddAddressOnce", {"--odd-address", "1"}, 0, join({{0x03, 0x00}, repeat(kAnswer, 5)})},
        TcpCase{"ZeroAddressAlways", {"--zero-address", "all"}, 0, repeat({0x00, 0x00}, 6)},
        TcpCase{"OversizeLengthOnce",
                {"--oversize-length", "1"},
                0,
                join({{0x02, 29}, repeat(kAnswer, 5)})},
        TcpCase{"GarbageOnce",
                {"--garbage", "1", "--garbage-length", "2"},
                0,
                join({{0x55, 0xFF}, repeat(kAnswer, 6)})}),
    [](const testing::TestParamInfo<TcpCase>& param) { return param.param.name; });

TEST(SimModuleProgram, TcpHeartbeatGoesOutAndTheAnswerIsRecorded) {
  SimModuleProcess sim({"--tcp", "0"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  Fd link(connectLoopback(sim.port()));
  ASSERT_TRUE(writeAll(link.get(), kProbe));
  ASSERT_EQ(readBytes(link.get(), 2), kAnswer);  // connected: the module knows its host

  // "HB 1" goes out as the four bytes checked below, its argument in the last byte.
  ASSERT_TRUE(sim.command("HB 1")) << sim.error();
  EXPECT_EQ(readBytes(link.get(), 4), (Bytes{0x02, 0x02, 0x00, 0x01}));
  // Two packets in one write; the record must hold them as two separate incoming entries.
  ASSERT_TRUE(writeAll(link.get(), {0x02, 0x02, 0x00, 0x03, 0xAF, 0x01, 0x01}));
  EXPECT_TRUE(sim.awaitRecord(Direction::In, {0x02, 0x02, 0x00, 0x03}));
  EXPECT_TRUE(sim.awaitRecord(Direction::In, {0xAF, 0x01, 0x01}));

  auto records = sim.dump();
  // Five at least: probe in, answer out, heartbeat out and the two packets just written.
  ASSERT_GE(records.size(), 5u);
  EXPECT_EQ(records[0].bytes, kProbe);
  EXPECT_EQ(records[1].direction, Direction::Out);
  EXPECT_EQ(records[1].bytes, kAnswer);
  // Record times never decrease, so the record is in the order things happened.
  for (size_t i = 1; i < records.size(); ++i) EXPECT_LE(records[i - 1].ms, records[i].ms);
}

TEST(SimModuleProgram, ControlCommandsSendFloodSilenceAndArmFaults) {
  SimModuleProcess sim(
      {"--tcp", "0", "--echo", "23", "--reply", "0x49=4901", "--reply", "0x49=4902"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  Fd link(connectLoopback(sim.port()));
  // The first packet carries 23, the number given to --echo, in its third byte and is echoed back
  // whole; the second carries 0x49 and gets both --reply answers in the order given, 12 bytes in
  // all.
  ASSERT_TRUE(writeAll(link.get(), join({{0x02, 0x02, 23, 0x07}, {0x02, 0x01, 0x49}})));
  EXPECT_EQ(readBytes(link.get(), 12),
            join({{0x02, 0x02, 23, 0x07}, {0x02, 0x02, 0x49, 0x01}, {0x02, 0x02, 0x49, 0x02}}));

  ASSERT_TRUE(sim.command("SEND 02 01 55")) << sim.error();
  EXPECT_EQ(readBytes(link.get(), 3), (Bytes{0x02, 0x01, 0x55}));

  ASSERT_TRUE(sim.command("FLOOD 1000")) << sim.error();
  // 1000 flood packets of five bytes each make exactly 5000 bytes.
  Bytes flood = readBytes(link.get(), 5000);
  ASSERT_EQ(flood.size(), 5000u);
  // The last packet carries 999 as the two bytes 0x03 0xE7, so the counter starts at 0 and is sent
  // high byte first.
  EXPECT_EQ(Bytes(flood.end() - 5, flood.end()),
            (Bytes{0x02, 0x03, kvsim::kFloodCommand, 0x03, 0xE7}));

  ASSERT_TRUE(sim.command("SILENT on")) << sim.error();
  ASSERT_TRUE(writeAll(link.get(), kProbe));
  // While silent the probe is still recorded but not answered; the first four bytes read next must
  // be the heartbeat.
  ASSERT_TRUE(sim.awaitRecord(Direction::In, kProbe));
  ASSERT_TRUE(sim.command("HB 0"));
  EXPECT_EQ(readBytes(link.get(), 4), (Bytes{0x02, 0x02, 0x00, 0x00}))
      << "no answer before the heartbeat";
  ASSERT_TRUE(sim.command("SILENT off"));

  ASSERT_TRUE(sim.command("FAULT odd-address 1")) << sim.error();
  ASSERT_TRUE(writeAll(link.get(), repeat(kProbe, 2)));
  // The armed fault changes the first answer only; the second probe gets a plain answer.
  EXPECT_EQ(readBytes(link.get(), 4), (Bytes{0x03, 0x00, 0x02, 0x00}));

  // Each line is malformed or unknown and must be answered with ERR rather than OK.
  for (const char* bad : {"HB", "HB 300", "SEND", "SEND 0", "FLOOD x", "DROP later", "SILENT maybe",
                          "FAULT bogus 1", "FAULT split", "NOPE"})
    EXPECT_FALSE(sim.command(bad)) << bad;
  EXPECT_TRUE(sim.command("HB 0")) << "the channel still works after refusals";
  // stop() returns the exit status, 0 here because the program ended by itself after QUIT.
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimModuleProgram, TcpDropEndsTheConnectionAndTheNextOneIsAnswered) {
  struct Case {
    const char* mode;
    bool reset;
  };
  for (const Case& c : {Case{"close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.mode);
    SimModuleProcess sim({"--tcp", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    Fd link(connectLoopback(sim.port()));
    ASSERT_TRUE(writeAll(link.get(), kProbe));
    ASSERT_EQ(readBytes(link.get(), 2), kAnswer);

    ASSERT_TRUE(sim.command(std::string("DROP ") + c.mode)) << sim.error();
    int error = 0;
    // A close shows up as end of file with errno left 0, a reset as a read failing with
    // ECONNRESET.
    EXPECT_TRUE(readBytes(link.get(), 1, &error).empty());
    EXPECT_EQ(error, c.reset ? ECONNRESET : 0);

    // After a drop the program accepts a new connection on the same port and answers it as before.
    link.reset(connectLoopback(sim.port()));
    ASSERT_TRUE(writeAll(link.get(), kProbe));
    EXPECT_EQ(readBytes(link.get(), 2), kAnswer);
  }
}

TEST(SimModuleProgram, TcpConnectionDuringTheGapIsAnsweredOnReturn) {
  SimModuleProcess sim({"--tcp", "0", "--return-ms", "100"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  Fd link(connectLoopback(sim.port()));
  ASSERT_TRUE(writeAll(link.get(), kProbe));
  ASSERT_EQ(readBytes(link.get(), 2), kAnswer);
  ASSERT_TRUE(sim.command("DROP close"));
  // Once the connection is gone, a second DROP is refused.
  EXPECT_FALSE(sim.command("DROP close")) << "nothing left to drop";

  // While the module is away for --return-ms 100 the kernel keeps the connection queued until the
  // module accepts it.
  link.reset(connectLoopback(sim.port()));  // waits in the backlog until the module is back
  ASSERT_TRUE(writeAll(link.get(), kProbe));
  EXPECT_EQ(readBytes(link.get(), 2), kAnswer);
}

TEST(SimModuleProgram, TcpHostThatClosesCanConnectAgain) {
  SimModuleProcess sim({"--tcp", "0", "--flood", "2"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  for (int connection = 0; connection < 2; ++connection) {
    Fd link(connectLoopback(sim.port()));
    ASSERT_TRUE(writeAll(link.get(), kProbe));
    // With --flood 2 the first packet is answered, then two flood packets follow with the counter
    // at 0 and 1: 2 + 5 + 5 = 12 bytes, and the counter starts again at 0 on each connection.
    EXPECT_EQ(readBytes(link.get(), 12), join({kAnswer,
                                               {0x02, 0x03, kvsim::kFloodCommand, 0x00, 0x00},
                                               {0x02, 0x03, kvsim::kFloodCommand, 0x00, 0x01}}))
        << "flood after the first packet of connection " << connection;
  }
}

TEST(SimModuleProgram, DropAfterClosesTheConnectionOnTheConfiguredPacket) {
  // With --drop-after 2 the connection ends when the second packet arrives, before it is answered.
  SimModuleProcess sim({"--tcp", "0", "--drop-after", "2"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  Fd link(connectLoopback(sim.port()));
  ASSERT_TRUE(writeAll(link.get(), kProbe));
  ASSERT_EQ(readBytes(link.get(), 2), kAnswer);
  ASSERT_TRUE(writeAll(link.get(), kProbe));
  EXPECT_TRUE(readBytes(link.get(), 1).empty()) << "dropped, the second answer went with it";

  // The drop ends only that connection; the next one is answered normally.
  link.reset(connectLoopback(sim.port()));
  ASSERT_TRUE(writeAll(link.get(), kProbe));
  EXPECT_EQ(readBytes(link.get(), 2), kAnswer);
}

// Output a test asks for reaches the connection a host made before the command came, however
// late the module gets round to accepting it: the module is paused while the host connects
// (or connects again) and the command is written.
TEST(SimModuleProgram, OutputAskedForWhileAConnectionWaitsGoesOutOnIt) {
  struct Case {
    const char* what;
    // When set, the module has already accepted and answered a first connection before the pause.
    bool reconnect;  // the host had a connection, closes it and connects again
    const char* command;
    Bytes expected;
  };
  const Case cases[] = {
      {"SEND on a first connection", false, "SEND 02 01 55", {0x02, 0x01, 0x55}},
      {"HB on a first connection", false, "HB 7", {0x02, 0x02, 0x00, 0x07}},
      {"SEND on a new connection", true, "SEND 02 01 55", {0x02, 0x01, 0x55}},
      {"HB on a new connection", true, "HB 7", {0x02, 0x02, 0x00, 0x07}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimModuleProcess sim({"--tcp", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    Fd link;
    if (c.reconnect) {
      link.reset(connectLoopback(sim.port()));
      ASSERT_TRUE(writeAll(link.get(), kProbe));
      ASSERT_EQ(readBytes(link.get(), 2), kAnswer);
    }

    // While the program is stopped, the kernel completes the TCP handshake from the listen queue
    // and buffers the command line, so both are pending when it resumes.
    ASSERT_TRUE(sim.pause()) << sim.error();
    link.reset(connectLoopback(sim.port()));  // completed by the kernel, not yet accepted
    // The result is only asserted after resume(), so that no assertion can return while the
    // program is still stopped.
    const bool posted = sim.post(c.command);
    sim.resume();
    ASSERT_GE(link.get(), 0);
    ASSERT_TRUE(posted) << sim.error();
    // answer() collects the reply that post() left pending, once the resumed program has read the
    // line.
    ASSERT_TRUE(sim.answer()) << sim.error();
    EXPECT_EQ(readBytes(link.get(), c.expected.size()), c.expected);
  }
}

// --- Pseudo-terminals -----------------------------------------------------------------------

TEST(SimModuleProgram, PtyCarriesRawBytes) {
  SimModuleProcess sim({"--pty"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  // The slave path comes from the program's "PTY" announcement.
  Fd port(openSlave(sim.ptyPath()));
  ASSERT_GE(port.get(), 0) << sim.ptyPath();
  // Raw mode stops the slave's line discipline from echoing or changing the bytes written and
  // read.
  ASSERT_TRUE(PtyPair::makeRaw(port.get()));
  ASSERT_TRUE(writeAll(port.get(), repeat(kProbe, 2)));
  EXPECT_EQ(readBytes(port.get(), 4), repeat(kAnswer, 2));
  ASSERT_TRUE(sim.command("HB 0"));
  EXPECT_EQ(readBytes(port.get(), 4), (Bytes{0x02, 0x02, 0x00, 0x00}));
}

TEST(SimModuleProgram, PtyWithCobsFramesBothWays) {
  SimModuleProcess sim({"--pty", "--cobs", "--address", "4", "--bad-frame", "1"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  Fd port(openSlave(sim.ptyPath()));
  ASSERT_TRUE(PtyPair::makeRaw(port.get()));

  Bytes frame = kvsim::frameEncode(kProbe);
  // Three frames: the first, built with frameEncode's second argument set, must not be taken as a
  // packet; the two normal frames are each answered.
  ASSERT_TRUE(writeAll(port.get(), join({kvsim::frameEncode(kProbe, true), frame, frame})));
  // Each answer is a five-byte frame, 10 bytes for two; the first differs from the second because
  // of --bad-frame 1.
  EXPECT_EQ(readBytes(port.get(), 10),
            join({{0x02, 0x04, 0x02, 0xC4, 0x00}, {0x02, 0x04, 0x02, 0x3B, 0x00}}))
      << "one answer per good frame; the first with a spoiled check byte";
  EXPECT_TRUE(sim.awaitRecord(Direction::In, kProbe, 2));
  // Only two incoming probes were recorded, so the first frame produced no record.
  EXPECT_EQ(kvsim::countRecords(sim.dump(), Direction::In, kProbe), 2u)
      << "the bad frame was not taken";

  ASSERT_TRUE(sim.command("SEND 04 01 17"));
  // What SEND puts out is framed the same way as frameEncode frames these three bytes.
  Bytes sent = kvsim::frameEncode({0x04, 0x01, 0x17});
  EXPECT_EQ(readBytes(port.get(), sent.size()), sent);
}

// The two pty front ends with a stable name: the kernel-node stand-in and a serial port link.
struct NamedPtyCase {
  const char* name;
  bool node;
};

class SimModuleProgramNamedPty : public testing::TestWithParam<NamedPtyCase> {};

TEST_P(SimModuleProgramNamedPty, NameFollowsThePtyAcrossADrop) {
  TempDir dir;
  // The name is a path inside the temporary directory; the program creates it as a symbolic link
  // to its current pty slave.
  std::string name = dir.file("kolvantis.0000ABCD");
  std::vector<std::string> arguments = GetParam().node
                                           ? std::vector<std::string>{"--node", name}
                                           : std::vector<std::string>{"--pty", "--link", name};
  SimModuleProcess sim(arguments);
  ASSERT_TRUE(sim.ready()) << sim.error();
  ASSERT_EQ(linkTarget(name), sim.ptyPath());

  Fd node(openSlave(name));
  ASSERT_GE(node.get(), 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(node.get(), &settings), 0);
  // The slave must be raw: no echo and no line-by-line input.
  EXPECT_EQ(settings.c_lflag & (ECHO | ICANON), 0u) << "raw";
  // VMIN of 0 lets a read return even when no byte has arrived.
  ASSERT_EQ(settings.c_cc[VMIN], 0) << "a read with no byte must come back";
  if (GetParam().node) {
    // For the node front end VTIME is non-zero, so a read with nothing to read waits that long and
    // then returns 0, as checked next.
    EXPECT_GT(settings.c_cc[VTIME], 0) << "the node waits a little before it says no byte";
    uint8_t byte = 0;
    EXPECT_EQ(read(node.get(), &byte, 1), 0);
  }
  ASSERT_TRUE(writeAll(node.get(), kProbe));
  EXPECT_EQ(readBytes(node.get(), 2), kAnswer);

  std::string first = sim.ptyPath();
  // A drop makes the program open a new pty; awaitNewPty waits for an announced path other than
  // first.
  ASSERT_TRUE(sim.command("DROP close"));
  ASSERT_TRUE(sim.awaitNewPty(first)) << sim.error();
  // The name has been moved to point at the new pty.
  EXPECT_EQ(linkTarget(name), sim.ptyPath());

  // Reopening by name, not by the old slave path, reaches the new pty.
  node.reset(openSlave(name));
  ASSERT_GE(node.get(), 0);
  ASSERT_TRUE(writeAll(node.get(), kProbe));
  EXPECT_EQ(readBytes(node.get(), 2), kAnswer);
  // Any answer lines read while awaitNewPty waited for the new pty are held, so this command still
  // gets its own OK.
  EXPECT_TRUE(sim.command("HB 0")) << "answers held while waiting for the pty are not lost";

  sim.stop();
  // After the program ends, the name no longer resolves as a link.
  EXPECT_TRUE(linkTarget(name).empty()) << "the name goes with the program";
}

INSTANTIATE_TEST_SUITE_P(Fronts, SimModuleProgramNamedPty,
                         testing::Values(NamedPtyCase{"Node", true},
                                         NamedPtyCase{"PtyLink", false}),
                         [](const testing::TestParamInfo<NamedPtyCase>& param) {
                           return param.param.name;
                         });

}  // namespace
