// Signals and sharing: every thread the library starts blocks the asynchronous signals from its
// start (the callers' threads keep their masks), so a signal that the process handles itself
// (SIGUSR1, SIGCHLD, SIGWINCH) reaches none of them, and sharing goes on; no signal at the
// application's thread cuts a start or a stop short, and a wait of the library there that one
// interrupts keeps its deadline; the beacon outlives a flood; an interrupt that CZMQ catches
// reaches the process as the same signal, once, after the library's threads have seen it, and
// one that came while a stop blocked the signals as the stop returns; a process that ignores
// SIGINT keeps ignoring it once the library uses CZMQ, and a SIGINT then stops nothing.
#include <czmq.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aBeaconInterface.h"
#include "aBrokerDiscovery.h"
#include "aClientStream.h"
#include "aDebug.h"
#include "aLogger.h"
#include "aStream.h"
#include "aZSys.h"
#include "broker_test_support.h"
#include "build_scale.h"
#include "support.h"
#include "zmq_socket_test_support.h"

namespace {

using brokertest::BrokerOnModule;
using brokertest::Bytes;
using brokertest::Clock;
using brokertest::Echo;

constexpr int kSignalRounds = 20;  // rounds of "signal every thread, then a round trip"
constexpr int kSignalsPerRound = 3;
constexpr auto kSignalPause = std::chrono::milliseconds(5);  // before each of those signals
// Longest wait for one answer byte through the broker; only reached on failure.
constexpr auto kAnswerWait = std::chrono::milliseconds(brokertest::kAnswerWaitMs);
constexpr uint32_t kWaitSliceMs = 20;  // one wait of the stream for input, as a link's reader
constexpr int kWorkerWaitMs = 1000;    // one wait of the worker, as the broker's threads wait
constexpr int kWorkerSignals = 5;      // signals sent to the worker of the wait test
constexpr auto kBetweenWorkerSignals = std::chrono::milliseconds(20);

// Set by the handlers: a handler does nothing else.
std::atomic<int> gCaught{0};
void SetCaught(int) { gCaught.store(1); }

// Installs a handler (SetCaught unless given) for a signal (no SA_RESTART: waits are cut short,
// as by most handlers) and puts the former action back at the end of the test.
class CaughtSignal {
 public:
  explicit CaughtSignal(int signal, void (*handler)(int) = SetCaught) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(signal_, &action, &former_) == 0;
  }
  ~CaughtSignal() {
    if (installed_) sigaction(signal_, &former_, nullptr);
  }
  CaughtSignal(const CaughtSignal&) = delete;
  CaughtSignal& operator=(const CaughtSignal&) = delete;
  bool installed() const { return installed_; }

 private:
  int signal_;
  struct sigaction former_ {};
  bool installed_ = false;
};

// Sends the signal to every thread of this process but the calling one (and the one spared,
// when given): the broker's, the sync and the relay threads among them, wherever they wait.
// Answers how many were signalled.
int SignalOtherThreads(int signal, pid_t spared = 0) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  int signalled = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t thread = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (thread <= 0 || thread == self || thread == spared) continue;
    // A thread that ended meanwhile is simply not there any more.
    if (syscall(SYS_tgkill, getpid(), thread, signal) == 0) ++signalled;
  }
  return signalled;
}

// A client stream of this process to the broker, destroyed with the test.
struct ClientStream {
  aStream* stream = nullptr;
  ~ClientStream() {
    if (stream != nullptr) aStream_Destroy(&stream);
  }
};

// The next byte as a link's reader gets it: a get, and after aErrNotReady a wait slice and
// another get, until the answer wait has passed.
bool NextByte(aStream* stream, uint8_t* byte) {
  const auto end = Clock::now() + kAnswerWait;
  for (;;) {
    const aErr got = aStream_Read(stream, byte, 1);
    if (got == aErrNone) return true;
    if (got != aErrNotReady || Clock::now() > end) return false;
    aStream_WaitForInput(stream, kWaitSliceMs);
  }
}

// One request through the client stream, its relay, the broker and the sync thread to the
// stand-in module and its echo back; true when the echo came.
bool RoundTrip(aStream* stream, uint8_t n) {
  const Bytes request = Echo(1, n);
  if (aStream_Write(stream, request.data(), request.size()) != aErrNone) return false;
  Bytes answer;
  uint8_t byte = 0;
  while (answer.size() < request.size() && NextByte(stream, &byte)) answer.push_back(byte);
  return answer == request;
}

// Round trips while every other thread is signalled before each: all must be answered. The
// signals are spread out a little, so that they find the threads idle in their waits.
void ExpectSharingThroughSignals(aStream* stream, int signal) {
  ASSERT_TRUE(RoundTrip(stream, 0)) << "the first round trip";
  for (int round = 1; round <= kSignalRounds; ++round) {
    for (int i = 0; i < kSignalsPerRound; ++i) {
      std::this_thread::sleep_for(kSignalPause);
      ASSERT_GT(SignalOtherThreads(signal), 0);
    }
    ASSERT_TRUE(RoundTrip(stream, static_cast<uint8_t>(round)))
        << "round trip " << round << " after signal " << strsignal(signal);
  }
}

// --- a signal that the process handles itself ---------------------------------------------

struct HandledSignal {
  const char* name;
  int signal;
};

void PrintTo(const HandledSignal& handled, std::ostream* out) { *out << handled.name; }

const HandledSignal kHandledSignals[] = {
    {"SIGUSR1", SIGUSR1},
    {"SIGCHLD", SIGCHLD},
    {"SIGWINCH", SIGWINCH},
};

class SharingUnderHandledSignal : public ::testing::TestWithParam<HandledSignal> {};

// The signals go to the library's threads (and to the test's clients' libzmq threads) alone:
// each of them blocks the signal, so it stays pending there, the handler never runs and no wait
// of the library is cut short.
TEST_P(SharingUnderHandledSignal, ReachesNoneOfTheLibrarysThreadsAndRoundTripsGoOn) {
  CaughtSignal caught(GetParam().signal);
  ASSERT_TRUE(caught.installed());
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  ClientStream client;
  ASSERT_EQ(aStream_CreateClient(brokertest::kLoopback, broker.port(), &client.stream), aErrNone);
  gCaught.store(0);
  ExpectSharingThroughSignals(client.stream, GetParam().signal);
  EXPECT_EQ(gCaught.load(), 0) << "a thread of the library took the signal";
}

INSTANTIATE_TEST_SUITE_P(Signals, SharingUnderHandledSignal, ::testing::ValuesIn(kHandledSignals),
                         [](const auto& param) { return std::string(param.param.name); });

// --- a flood of handled signals -------------------------------------------------------------

constexpr long kFloodSignals = 100000;  // sent in all, to every thread but the flood's own
constexpr int kRoundTripsAfterFlood = 3;
// The module name the round trips read: an answer of three full pieces and a short one.
constexpr size_t kNamePieces = 4;
constexpr size_t kNameBytes = 3 * 24 + 5;
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kNameOption = 32;
constexpr uint8_t kMorePieces = 0x80;  // in a piece's last byte

std::atomic<long> gCounted{0};
void CountSignal(int) { gCounted.fetch_add(1, std::memory_order_relaxed); }

// The next packet [address][length][data] as a link's reader gets its bytes; empty when it does
// not come whole within the answer wait.
Bytes NextPacket(aStream* stream) {
  Bytes packet;
  uint8_t byte = 0;
  while (packet.size() < 2 || packet.size() < 2u + packet[1]) {
    if (!NextByte(stream, &byte)) return {};
    packet.push_back(byte);
  }
  return packet;
}

// Reads the module name through the client stream: the pieces of its answer, in order; fewer
// when the answer stops.
std::vector<Bytes> ReadName(aStream* stream) {
  const Bytes request = brokertest::NameGet();
  if (aStream_Write(stream, request.data(), request.size()) != aErrNone) return {};
  std::vector<Bytes> pieces;
  for (;;) {
    Bytes piece = NextPacket(stream);
    if (piece.size() < 3) return pieces;
    pieces.push_back(piece);
    if ((piece.back() & kMorePieces) == 0) return pieces;
  }
}

// Signals sent from a thread of the test's own (the flood's), to every other thread of the
// process, until the count is reached or the test stops it; joined when it ends.
class SignalFlood {
 public:
  SignalFlood(int signal, long count)
      : thread_([this, signal, count] {
          while (!stop_.load() && sent_.load() < count) sent_.fetch_add(SignalOtherThreads(signal));
        }) {}
  ~SignalFlood() { end(); }
  SignalFlood(const SignalFlood&) = delete;
  SignalFlood& operator=(const SignalFlood&) = delete;

  bool running(long count) const { return !stop_.load() && sent_.load() < count; }
  long sent() const { return sent_.load(); }
  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// A handled signal at every thread of a sharing process, over and over: no message between the
// threads is lost to it, so every answer that comes during the flood comes whole, and the
// sharing answers at once after it.
TEST(SharingUnderSignalFlood, AnswersComeWholeAndAtOnceAfterward) {
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction former {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &former), 0);
  struct Restore {
    const struct sigaction* former;
    ~Restore() { sigaction(SIGUSR1, former, nullptr); }
  } restore{&former};

  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  ASSERT_TRUE(
      broker.sim().command("UEISET 3:0:32 " + brokertest::Hex(brokertest::Counting(kNameBytes))));
  ClientStream client;
  ASSERT_EQ(aStream_CreateClient(brokertest::kLoopback, broker.port(), &client.stream), aErrNone);
  const std::vector<Bytes> name = ReadName(client.stream);
  ASSERT_EQ(name.size(), kNamePieces);

  gCounted.store(0);
  SignalFlood flood(SIGUSR1, kFloodSignals);
  int answered = 0;
  int failed = 0;
  while (flood.running(kFloodSignals)) {
    const std::vector<Bytes> pieces = ReadName(client.stream);
    if (pieces == name) {
      ++answered;
      continue;
    }
    ++failed;
    // A hole: the answer stopped short of its last piece, or lost pieces between.
    EXPECT_TRUE(pieces.empty()) << "an answer of " << pieces.size() << " of " << kNamePieces
                                << " pieces came during the flood";
    if (failed > 3) break;
  }
  flood.end();
  EXPECT_GE(flood.sent(), kFloodSignals) << "the flood was cut short";
  EXPECT_GT(gCounted.load(), 0);
  EXPECT_EQ(failed, 0) << answered << " answers came whole during the flood";
  for (int i = 0; i < kRoundTripsAfterFlood; ++i)
    EXPECT_TRUE(RoundTrip(client.stream, static_cast<uint8_t>(i))) << "round trip " << i;
  EXPECT_EQ(ReadName(client.stream), name);
}

// A worker's loop as the broker's threads run it, on a socket of a context of its own: the
// signals cut its waits short and it waits on; the end of the context (ETERM, as at CZMQ's
// shutdown) ends it.
TEST(WorkerWait, GoesOnAfterSignalsAndEndsWhenItsContextEnds) {
  CaughtSignal caught(SIGUSR1);
  ASSERT_TRUE(caught.installed());
  // Owned, so that a failed assertion closes them in the right order: socket, context.
  coretest::ZmqContext context;
  ASSERT_NE(context.get(), nullptr);
  coretest::ZmqSocket socket(context.get(), ZMQ_PULL);
  ASSERT_TRUE(socket);
  aZSysReaders readers{};
  ASSERT_TRUE(aZSys_AddSocket(&readers, socket.get(), 0));
  std::atomic<bool> ended{false};
  std::atomic<bool> giveUp{false};  // lets a failed test end the worker
  std::thread worker([&] {
    bool end = false;
    while (!end && !giveUp.load()) aZSys_WorkerWait(&readers, kWorkerWaitMs, &end);
    ended.store(end);
  });

  gCaught.store(0);
  for (int i = 0; i < kWorkerSignals; ++i) {
    pthread_kill(worker.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(kBetweenWorkerSignals);
  }
  EXPECT_EQ(gCaught.load(), 1);
  EXPECT_FALSE(ended.load()) << "a signal ended the loop";

  zmq_ctx_shutdown(context.get());
  EXPECT_TRUE(coretest::Eventually([&] { return ended.load(); }, brokertest::kPollMs))
      << "the loop outlived its context";
  giveUp.store(true);
  worker.join();
}

// --- a process that ignores SIGINT -----------------------------------------------------------

// The library's first use of CZMQ, made in a process that ignores SIGINT.
struct FirstUse {
  const char* name;
  std::function<void()> use;  // nothing: the broker's start below is the first use
};

void PrintTo(const FirstUse& first, std::ostream* out) { *out << first.name; }

const FirstUse kFirstUses[] = {
    {"BrokerStart", [] {}},
    {"ClientStream",
     [] {
       aStream* stream = nullptr;
       ASSERT_EQ(aStream_CreateClient(brokertest::kLoopback, ClosedLoopbackPort(), &stream),
                 aErrNone);
       aStream_Destroy(&stream);
     }},
    // What a beacon search of broker discovery does first.
    {"BrokerDiscovery",
     [] {
       ASSERT_EQ(zBeaconInterface_backupSetAndLock(""), 1);
       zBeaconInterface_restoreAndUnlock();
     }},
};

// Set, to the name of a first use, in the fresh copy of this program that runs the child.
constexpr const char* kIgnoredSigintVariable = "KV_TEST_IGNORED_SIGINT_FIRST_USE";

using Handling = void (*)(int);

// What the process does with the signal now: SIG_IGN, SIG_DFL or a handler.
Handling Disposition(int signal) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

// In the fresh copy (CZMQ not yet used): SIGINT ignored, as a shell script's background job
// has it, before the library's first use of CZMQ.
TEST(IgnoredSigintChild, StaysIgnoredAndStopsNoSharing) {
  const char* name = std::getenv(kIgnoredSigintVariable);
  if (name == nullptr) GTEST_SKIP() << "runs in the copy of this program that IgnoredSigint starts";
  const FirstUse* first = nullptr;
  for (const FirstUse& use : kFirstUses) {
    if (std::strcmp(use.name, name) == 0) first = &use;
  }
  ASSERT_NE(first, nullptr) << name;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, nullptr), 0);
  ASSERT_EQ(Disposition(SIGTERM), SIG_DFL);

  first->use();
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  ClientStream client;
  ASSERT_EQ(aStream_CreateClient(brokertest::kLoopback, broker.port(), &client.stream), aErrNone);
  EXPECT_EQ(Disposition(SIGINT), SIG_IGN) << "SIGINT is still ignored";
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL) << "SIGTERM keeps the process's own handling";

  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ExpectSharingThroughSignals(client.stream, SIGINT);
  EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
}

class IgnoredSigint : public ::testing::TestWithParam<FirstUse> {};

TEST_P(IgnoredSigint, StaysIgnoredOnceTheLibraryUsesCzmqAndStopsNoSharing) {
  ExpectPassesInFreshCopy("IgnoredSigintChild.*",
                          {std::string(kIgnoredSigintVariable) + "=" + GetParam().name});
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSigint, ::testing::ValuesIn(kFirstUses),
                         [](const auto& param) { return std::string(param.param.name); });

// --- the library's threads take no asynchronous signals ------------------------------------

// Signals the library's threads block from their start, and the ones they never block: a
// fault's signal delivered while it is blocked kills the process without a report.
const int kAsynchronous[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                             SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGWINCH};
const int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// A thread of this process: its id, its name and the signals it blocks.
struct Task {
  pid_t id = 0;
  std::string name;
  uint64_t blocked = 0;  // bit n-1 for signal n
};

// The threads of this process now (one that ends meanwhile is left out).
std::vector<Task> Tasks() {
  std::vector<Task> tasks;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    Task task;
    task.id = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    std::ifstream comm(entry.path() / "comm");
    std::ifstream status(entry.path() / "status");
    if (!std::getline(comm, task.name)) continue;
    bool read = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      task.blocked = std::stoull(line.substr(std::strlen("SigBlk:")), nullptr, 16);
      read = true;
    }
    if (read) tasks.push_back(task);
  }
  return tasks;
}

bool Blocks(uint64_t blocked, int signal) { return ((blocked >> (signal - 1)) & 1) != 0; }

bool BlocksEverySignal(uint64_t blocked) {
  for (const int signal : kAsynchronous) {
    if (!Blocks(blocked, signal)) return false;
  }
  for (const int signal : kSynchronous) {
    if (!Blocks(blocked, signal)) return false;
  }
  return true;
}

// The C library makes a thread with every signal blocked, its own internal ones too, until the
// thread has set the mask it inherits: a thread seen so has not begun yet.
constexpr int kLibraryInternalSignal = 32;
constexpr auto kThreadBeginGuard = std::chrono::seconds(5);  // only a thread that never begins

// The threads that are not among the earlier ones, once each has begun.
std::vector<Task> NewTasks(const std::vector<Task>& earlier) {
  const auto end = Clock::now() + kThreadBeginGuard;
  for (;;) {
    std::vector<Task> made;
    bool begun = true;
    for (const Task& task : Tasks()) {
      if (std::any_of(earlier.begin(), earlier.end(),
                      [&](const Task& old) { return old.id == task.id; }))
        continue;
      begun = begun && !Blocks(task.blocked, kLibraryInternalSignal);
      made.push_back(task);
    }
    if (begun || Clock::now() > end) return made;
    std::this_thread::sleep_for(std::chrono::milliseconds(brokertest::kPollMs));
  }
}

// What a start made; stopped and freed when the last owner goes.
using Started = std::shared_ptr<void>;

// A way the library starts threads of its own.
struct LibraryStart {
  const char* name;
  Started (*start)(const TempDir& dir);  // null when the start failed
};

void PrintTo(const LibraryStart& start, std::ostream* out) { *out << start.name; }

void IdleConsumer(aFile*, uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

const LibraryStart kLibraryStarts[] = {
    // The device link's reader and writer, the broker, its sync thread and its responder.
    {"BrokerOnADeviceLink",
     [](const TempDir&) -> Started {
       auto broker = std::make_shared<BrokerOnModule>();
       return broker->ready() ? broker : nullptr;
     }},
    {"ClientStream",
     [](const TempDir&) -> Started {
       auto client = std::make_shared<ClientStream>();
       return aStream_CreateClient(brokertest::kLoopback, ClosedLoopbackPort(), &client->stream) ==
                      aErrNone
                  ? client
                  : nullptr;
     }},
    {"Logger",
     [](const TempDir& dir) -> Started {
       aLogger* logger = aLogger_Create(1, IdleConsumer, dir.file("log.txt").c_str());
       if (logger == nullptr) return nullptr;
       Started owner(logger, [](void* made) {
         aLogger* running = static_cast<aLogger*>(made);
         aLogger_Destroy(&running);
       });
       return aLogger_Enable(logger) == aErrNone ? owner : nullptr;
     }},
};

class LibraryThreads : public ::testing::TestWithParam<LibraryStart> {};

TEST_P(LibraryThreads, StartWithTheAsynchronousSignalsBlockedAndTheCallerKeepsItsMask) {
  // CZMQ's context and its libzmq threads (which block every signal) come first.
  aZSys_Init();
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const std::vector<Task> earlier = Tasks();
  TempDir dir;
  const Started started = GetParam().start(dir);
  ASSERT_NE(started, nullptr);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int signal = 1; signal < NSIG; ++signal)
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal))
        << "the caller's mask changed for " << strsignal(signal);

  int made = 0;
  for (const Task& task : NewTasks(earlier)) {
    ++made;
    for (const int signal : kAsynchronous)
      EXPECT_TRUE(Blocks(task.blocked, signal))
          << "thread " << task.id << " (" << task.name << ") takes " << strsignal(signal);
    if (BlocksEverySignal(task.blocked)) continue;  // libzmq's own threads
    for (const int signal : kSynchronous)
      EXPECT_FALSE(Blocks(task.blocked, signal))
          << "thread " << task.id << " (" << task.name << ") blocks " << strsignal(signal);
  }
  EXPECT_GT(made, 0) << "the start made no thread";
}

INSTANTIATE_TEST_SUITE_P(Signals, LibraryThreads, ::testing::ValuesIn(kLibraryStarts),
                         [](const auto& param) { return std::string(param.param.name); });

// --- starts, stops and waits on a thread that signals reach -----------------------------------

// Signals sent from a thread of the test's own, each after a pause, to one thread or to every
// other thread of the process, until the flood ends or has lasted its time; joined when it goes.
class PacedFlood {
 public:
  // target: the thread signalled, or every thread but the flood's (and spared's) when none;
  // lasting: zero for no end of its own.
  PacedFlood(int signal, std::chrono::microseconds pause, std::optional<pthread_t> target,
             std::chrono::milliseconds lasting = std::chrono::milliseconds(0), pid_t spared = 0)
      : thread_([this, signal, pause, target, lasting, spared] {
          const auto end = Clock::now() + lasting;
          while (!stop_.load() && (lasting.count() == 0 || Clock::now() < end)) {
            if (target) {
              pthread_kill(*target, signal);
            } else {
              SignalOtherThreads(signal, spared);
            }
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
          }
        }) {}
  ~PacedFlood() { end(); }
  PacedFlood(const PacedFlood&) = delete;
  PacedFlood& operator=(const PacedFlood&) = delete;

  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts and stops on one device link (the broker) or to one broker (the client stream).
// The thread sanitizer makes each start some times slower.
constexpr int kStartRounds = ForBuild(200, 200, 40);
constexpr auto kStartFloodPause = std::chrono::microseconds(20);

// One start and stop; what failed, or empty.
struct StartStop {
  const char* name;
  bool ownsTheLink;  // the test's broker is stopped first, so that this one may serve the link
  std::string (*once)(const BrokerOnModule& broker);
};

void PrintTo(const StartStop& startStop, std::ostream* out) { *out << startStop.name; }

const StartStop kStartStops[] = {
    {"Broker", true,
     [](const BrokerOnModule& broker) -> std::string {
       aServer* server = aServer_Create(broker.linkId(), 0, true);
       if (server == nullptr) return "aServer_Create failed";
       const aErr started = aServer_Start(server);
       const aErr destroyed = aServer_Destroy(&server);
       if (started != aErrNone) return "aServer_Start: " + std::to_string(started);
       if (destroyed != aErrNone) return "aServer_Destroy: " + std::to_string(destroyed);
       return "";
     }},
    {"ClientStream", false,
     [](const BrokerOnModule& broker) -> std::string {
       aStream* stream = nullptr;
       const aErr created = aStream_CreateClient(brokertest::kLoopback, broker.port(), &stream);
       if (created != aErrNone) return "aStream_CreateClient: " + std::to_string(created);
       const aErr destroyed = aStream_Destroy(&stream);
       if (destroyed != aErrNone) return "aStream_Destroy: " + std::to_string(destroyed);
       return "";
     }},
};

class StartUnderSignalFlood : public ::testing::TestWithParam<StartStop> {};

// A handled signal at the starting thread every few microseconds: every start and stop goes
// through (thread creation, the in-process pairs, the binds and connects and the handshakes).
TEST_P(StartUnderSignalFlood, EveryStartAndStopSucceeds) {
  CaughtSignal counted(SIGUSR1, CountSignal);
  ASSERT_TRUE(counted.installed());
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  if (GetParam().ownsTheLink) broker.destroyBroker();
  gCounted.store(0);
  int failed = 0;
  std::string firstFailure;
  {
    PacedFlood flood(SIGUSR1, kStartFloodPause, pthread_self());
    for (int round = 0; round < kStartRounds; ++round) {
      const std::string failure = GetParam().once(broker);
      if (!failure.empty() && failed++ == 0) firstFailure = failure;
    }
  }
  EXPECT_EQ(failed, 0) << "of " << kStartRounds << "; the first: " << firstFailure;
  EXPECT_GT(gCounted.load(), 0) << "the flood reached the starting thread";
}

INSTANTIATE_TEST_SUITE_P(Signals, StartUnderSignalFlood, ::testing::ValuesIn(kStartStops),
                         [](const auto& param) { return std::string(param.param.name); });

constexpr int kStopRounds = 6;
constexpr long kSignalsBeforeStop = 1000;  // counted by the handler before the stops begin
// Between two rounds of signals to every thread: the test's own waits still end meanwhile.
constexpr auto kStopFloodPause = std::chrono::microseconds(20);

// A flood of handled signals at every thread while a client stream and then the broker stop,
// the broker's sync thread waiting for an answer that does not come: each stop waits for its
// threads' ends and frees nothing they still use (a sanitizer build reports any such use).
TEST(StopUnderSignalFlood, TheClientStreamAndTheBrokerWithARequestInHandStopCleanly) {
  CaughtSignal counted(SIGUSR1, CountSignal);
  ASSERT_TRUE(counted.installed());
  for (int round = 0; round < kStopRounds; ++round) {
    BrokerOnModule broker;
    ASSERT_TRUE(broker.ready()) << broker.error();
    ClientStream client;
    ASSERT_EQ(aStream_CreateClient(brokertest::kLoopback, broker.port(), &client.stream), aErrNone);
    ASSERT_TRUE(RoundTrip(client.stream, static_cast<uint8_t>(round))) << "round " << round;
    brokertest::Client waiting(broker.context(), broker.port());
    ASSERT_TRUE(waiting.send(brokertest::Unanswered(static_cast<uint8_t>(round))));
    ASSERT_TRUE(broker.moduleGot(brokertest::Unanswered(static_cast<uint8_t>(round))))
        << "the request in hand reached the module";
    gCounted.store(0);
    PacedFlood flood(SIGUSR1, kStopFloodPause, std::nullopt);
    ASSERT_TRUE(coretest::Eventually([] { return gCounted.load() >= kSignalsBeforeStop; }))
        << "round " << round;
    EXPECT_EQ(aStream_Destroy(&client.stream), aErrNone) << "round " << round;
    broker.destroyBroker();
    flood.end();
  }
}

// The library's waiting sends and receives on the application's thread: a signal that cuts a
// wait short costs no new time-out, the call ends at its deadline.
constexpr int kSocketWaitMs = 200;  // the socket's time-out
constexpr auto kWaitFloodPause = std::chrono::microseconds(100);
constexpr auto kWaitFloodLasts = std::chrono::milliseconds(6000);  // the flood's own end
constexpr auto kWaitEndsWithin = std::chrono::milliseconds(3000);  // a margin over 200 ms

struct InterruptedWait {
  const char* name;
  int timeoutOption;
  int (*call)(void* socket);  // 0, or the error it ended with
};

void PrintTo(const InterruptedWait& wait, std::ostream* out) { *out << wait.name; }

const InterruptedWait kInterruptedWaits[] = {
    // A DEALER without a peer: a send waits for one, a receive for a message.
    {"Send", ZMQ_SNDTIMEO,
     [](void* socket) {
       const aZSysPart part{"x", 1};
       return aZSys_Send(socket, &part, 1, 0);
     }},
    {"Receive", ZMQ_RCVTIMEO,
     [](void* socket) {
       zmsg_t* message = aZSys_Receive(socket, 0);
       if (message == nullptr) return zmq_errno();
       zmsg_destroy(&message);
       return 0;
     }},
};

class WaitUnderSignalFlood : public ::testing::TestWithParam<InterruptedWait> {};

TEST_P(WaitUnderSignalFlood, EndsAtTheSocketsTimeOut) {
  CaughtSignal counted(SIGUSR1, CountSignal);
  ASSERT_TRUE(counted.installed());
  coretest::ZmqContext context;
  ASSERT_NE(context.get(), nullptr);
  coretest::ZmqSocket socket(context.get(), ZMQ_DEALER);
  ASSERT_TRUE(socket);
  ASSERT_EQ(
      zmq_setsockopt(socket.get(), GetParam().timeoutOption, &kSocketWaitMs, sizeof kSocketWaitMs),
      0);
  gCounted.store(0);
  PacedFlood flood(SIGUSR1, kWaitFloodPause, pthread_self(), kWaitFloodLasts);
  const auto start = Clock::now();
  const int result = GetParam().call(socket.get());
  const auto took = Clock::now() - start;
  flood.end();
  EXPECT_EQ(result, EAGAIN);
  EXPECT_LT(took, kWaitEndsWithin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for a wait of "
      << kSocketWaitMs << " ms";
  EXPECT_GT(gCounted.load(), 0) << "the flood reached the waiting thread";
}

INSTANTIATE_TEST_SUITE_P(Signals, WaitUnderSignalFlood, ::testing::ValuesIn(kInterruptedWaits),
                         [](const auto& param) { return std::string(param.param.name); });

// A client that sends requests but reads none of its answers: once ZeroMQ's queue and the
// kernel's buffers to it are full, each of its answers waits the broker's 50 ms for room and is
// then dropped. The broker's other clients wait for it at most once per turn.
constexpr int kStalledQueueBytes = 1;  // its kernel receive buffer (the system's least)
constexpr int kStalledRequests = 16;   // kept waiting in the broker, as many as it takes
// The module name it asks for: an answer of 100 pieces, so that few fill the buffers.
constexpr size_t kStalledAnswerBytes = 100 * 24;
constexpr auto kStalledBatchPause = std::chrono::milliseconds(2);
// How much fills them depends on how far the kernel lets the broker's send buffer grow meanwhile,
// and how soon on how fast the module's answers come: the set-up fills until it sees them full.
// Some hundred answers fill them, each the module's 100 pieces through the broker; a sanitizer
// build on a loaded machine works through them many times slower, so only a queue that never
// fills takes this long.
constexpr auto kLongestFill = std::chrono::seconds(ForBuild(60, 180, 240));
constexpr int kBatchesPerCheck = 5;  // batches between two checks of the other client
// A round trip that waited for one of the stalled client's answers: most of the 50 ms. Right
// after the other client's answer the broker takes a stalled request in hand (its turn), so a
// round trip sent at once waits for all of it, whenever the check comes. Seen in checks one
// after the other, so that a round trip that a busy machine held up as long is not taken for it.
constexpr auto kWaitedForRoom = std::chrono::milliseconds(40);
constexpr int kChecksSeenFull = 2;
constexpr auto kRoundTripFlood = std::chrono::milliseconds(2000);
// Round trips the other client makes during that flood at the very least: one waits for one
// stalled answer (50 ms), so some tens are due; a send restarted by every signal gives none.
constexpr int kLeastRoundTripsInFlood = 5;

// One echo round trip of a plain client; its time, or none when the echo did not come within
// the wait.
std::optional<Clock::duration> TimedEcho(brokertest::Client* client, uint8_t n,
                                         std::chrono::milliseconds wait) {
  const auto start = Clock::now();
  if (!client->send(Echo(1, n))) return std::nullopt;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + wait - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    const std::optional<Bytes> answer = client->receive(static_cast<int>(left.count()));
    if (!answer) return std::nullopt;
    if (*answer == Echo(1, n)) return Clock::now() - start;  // an earlier late echo is skipped
  }
}

// A flood of handled signals at the library's threads while a stalled client keeps requests
// waiting: the other client's round trips go on at their pace.
TEST(StalledClientUnderSignalFlood, TheOtherClientsRoundTripsGoOn) {
  CaughtSignal counted(SIGUSR1, CountSignal);
  ASSERT_TRUE(counted.installed());
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  ASSERT_TRUE(broker.sim().command("UEISET 3:0:32 " +
                                   brokertest::Hex(brokertest::Counting(kStalledAnswerBytes))));
  brokertest::Client good(broker.context(), broker.port(), "good");
  ASSERT_TRUE(good.connected());
  coretest::ZmqSocket stalled(broker.context(), ZMQ_DEALER);
  ASSERT_TRUE(stalled);
  const int one = 1;
  ASSERT_EQ(
      zmq_setsockopt(stalled.get(), ZMQ_RCVBUF, &kStalledQueueBytes, sizeof kStalledQueueBytes), 0);
  ASSERT_EQ(zmq_setsockopt(stalled.get(), ZMQ_RCVHWM, &one, sizeof one), 0);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(broker.port());
  ASSERT_EQ(zmq_connect(stalled.get(), endpoint.c_str()), 0);
  const Bytes name = brokertest::NameGet();
  const auto keepWaiting = [&] {
    for (int i = 0; i < kStalledRequests; ++i)
      zmq_send(stalled.get(), name.data(), name.size(), ZMQ_DONTWAIT);
  };

  // Its answers fill what lies between it and the broker until a round trip of the other
  // client waits for one of them.
  int seenFull = 0;
  uint8_t n = 0;
  int batch = 1;
  const auto fillEnd = Clock::now() + kLongestFill;
  for (; seenFull < kChecksSeenFull && Clock::now() < fillEnd; ++batch) {
    keepWaiting();
    std::this_thread::sleep_for(kStalledBatchPause);
    if (batch % kBatchesPerCheck != 0) continue;
    ASSERT_TRUE(TimedEcho(&good, ++n, kAnswerWait)) << "round trip " << static_cast<int>(n);
    const auto took = TimedEcho(&good, ++n, kAnswerWait);
    ASSERT_TRUE(took) << "round trip " << static_cast<int>(n);
    seenFull = *took >= kWaitedForRoom ? seenFull + 1 : 0;
  }
  ASSERT_EQ(seenFull, kChecksSeenFull)
      << "the stalled client's answers always found room (" << batch - 1 << " batches)";

  int answered = 0;
  {
    // At every thread but the test's, whose own client is no part of the library.
    PacedFlood flood(SIGUSR1, kStopFloodPause, std::nullopt, std::chrono::milliseconds(0),
                     static_cast<pid_t>(syscall(SYS_gettid)));
    const auto end = Clock::now() + kRoundTripFlood;
    while (Clock::now() < end) {
      keepWaiting();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (TimedEcho(&good, ++n, std::max(left, std::chrono::milliseconds(1)))) ++answered;
    }
  }
  EXPECT_GE(answered, kLeastRoundTripsInFlood)
      << "round trips in " << kRoundTripFlood.count() << " ms of the flood";
}

// --- the beacon under a flood, inside a network namespace -------------------------------------

constexpr auto kBeaconFlood = std::chrono::milliseconds(2000);
constexpr auto kStopGuard = std::chrono::seconds(15);  // only a stop that never ends takes it

bool CollectSpec(const linkSpec* spec, bool* taken, void* reference) {
  static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
  *taken = true;
  return true;
}

// The library's beacon search on the interface: the brokers that answered.
std::vector<linkSpec> SearchByBeacon(const char* address) {
  std::vector<linkSpec> found;
  aDiscovery_Enumerate_VelnetModules(CollectSpec, &found, inet_addr(address));
  return found;
}

bool Names(const std::vector<linkSpec>& found, uint16_t port) {
  return std::any_of(found.begin(), found.end(),
                     [&](const linkSpec& spec) { return spec.port == port; });
}

// Runs the stop on a thread of its own; a stop that has not ended within the guard ends the
// process (it cannot be undone), which fails the run in the namespace.
void StopWithin(std::chrono::seconds guard, const std::function<void()>& stop) {
  std::atomic<bool> done{false};
  std::thread stopping([&] {
    stop();
    done.store(true);
  });
  const auto end = Clock::now() + guard;
  while (!done.load() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done.load()) {
    std::fprintf(stderr, "the broker's stop has not ended within %lld s\n",
                 static_cast<long long>(guard.count()));
    std::fflush(stderr);
    _exit(1);
  }
  stopping.join();
}

class BeaconUnderSignalFloodInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InsideTestNamespaceWithVeth()) GTEST_SKIP() << kVethSkipReason;
    ASSERT_EQ(InterfaceBeyondTheVethPair(), "") << "not inside the test's namespace";
  }
};

// A flood of handled signals at every thread while the broker publishes a beacon answer: the
// beacon is answered again afterwards, and the broker's stop ends.
TEST_F(BeaconUnderSignalFloodInNamespace, IsAnsweredAfterTheFloodAndTheStopEnds) {
  CaughtSignal counted(SIGUSR1, CountSignal);
  ASSERT_TRUE(counted.installed());
  brokertest::BrokerSetup setup;
  setup.localOnly = false;
  setup.networkInterface = inet_addr(kVethFirstAddress);
  auto broker = std::make_unique<BrokerOnModule>(setup);
  ASSERT_TRUE(broker->ready()) << broker->error();
  // The search leaves the broker publishing its answer while the flood comes.
  EXPECT_TRUE(Names(SearchByBeacon(kVethFirstAddress), broker->port())) << "before the flood";
  gCounted.store(0);
  {
    PacedFlood flood(SIGUSR1, kStopFloodPause, std::nullopt, kBeaconFlood);
    std::this_thread::sleep_for(kBeaconFlood);
  }
  EXPECT_GT(gCounted.load(), 0);
  EXPECT_TRUE(Names(SearchByBeacon(kVethFirstAddress), broker->port())) << "after the flood";
  StopWithin(kStopGuard, [&] { broker.reset(); });
}

TEST(BeaconUnderSignalFlood, RunsInsideANetworkNamespaceWithAVethPair) {
  if (const char* why = NamespaceUnavailableReason()) GTEST_SKIP() << why;
  ExpectPassesInNamespaceWithVeth("BeaconUnderSignalFloodInNamespace.*");
}

// --- the interrupt hand-over to the process ----------------------------------------------------

// A signal CZMQ catches in a sharing process, with or without a handler the process installed
// before the library started.
struct InterruptCase {
  const char* name;
  int signal;
  bool ownHandler;
  int endsBy;  // the signal that ends the process; 0 when it lives and its handler ran once
};

void PrintTo(const InterruptCase& interrupt, std::ostream* out) { *out << interrupt.name; }

const InterruptCase kInterruptCases[] = {
    {"OwnSigtermHandler", SIGTERM, true, 0},
    {"DefaultSigterm", SIGTERM, false, SIGTERM},
    {"DefaultSigint", SIGINT, false, SIGINT},
};

// Set, to a case's name, in the fresh copy of this program that runs the case.
constexpr const char* kInterruptCaseVariable = "KV_TEST_INTERRUPT_CASE";
// The library's threads poll once a second; this only guards against a hand-over that never
// comes.
constexpr auto kHandOverGuard = std::chrono::seconds(5);
constexpr int kInterruptRunMs = 60000;  // ms the fresh copy may run

std::atomic<int> gOwnHandlerRuns{0};
void CountOwnHandlerRun(int) { gOwnHandlerRuns.fetch_add(1); }

// In the fresh copy: the case's signal at the process, which shares a module.
TEST(InterruptHandOverChild, TheSignalReachesTheProcessOnce) {
  const char* name = std::getenv(kInterruptCaseVariable);
  if (name == nullptr)
    GTEST_SKIP() << "runs in the copy of this program that InterruptHandOver starts";
  const InterruptCase* which = nullptr;
  for (const InterruptCase& interrupt : kInterruptCases) {
    if (std::strcmp(interrupt.name, name) == 0) which = &interrupt;
  }
  ASSERT_NE(which, nullptr) << name;
  if (which->ownHandler) {
    struct sigaction own {};
    own.sa_handler = CountOwnHandlerRun;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(which->signal, &own, nullptr), 0);
  }
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  ClientStream client;
  ASSERT_EQ(aStream_CreateClient(brokertest::kLoopback, broker.port(), &client.stream), aErrNone);
  ASSERT_TRUE(RoundTrip(client.stream, 1));

  ASSERT_EQ(kill(getpid(), which->signal), 0);
  const auto end = Clock::now() + kHandOverGuard;
  while (gOwnHandlerRuns.load() == 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(which->ownHandler) << "the process outlived " << strsignal(which->signal);
  EXPECT_EQ(gOwnHandlerRuns.load(), 1) << "the process's own handler ran once";
  // The sharing has stopped.
  EXPECT_FALSE(RoundTrip(client.stream, 2));
  EXPECT_EQ(gOwnHandlerRuns.load(), 1);
}

class InterruptHandOver : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptHandOver, SendsTheSameSignalToTheProcessOnce) {
  const std::string self = SelfPath();
  ASSERT_FALSE(self.empty());
  const RunResult run =
      RunProgram({self, "--gtest_filter=InterruptHandOverChild.*"},
                 {std::string(kInterruptCaseVariable) + "=" + GetParam().name}, kInterruptRunMs);
  if (GetParam().endsBy == 0) {
    EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  } else {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.termSignal, GetParam().endsBy)
        << "ended by " << run.termSignal << ", exit " << run.exitCode << "\n"
        << run.out << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptHandOver, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& param) { return std::string(param.param.name); });

// --- an interrupt that comes while a call blocks the signals -----------------------------------

// Set in the fresh copy of this program that HeldInterrupt starts.
constexpr const char* kHeldInterruptVariable = "KV_TEST_HELD_INTERRUPT";
// What the copy waits, after the stop, for an interrupt to be handed over by anything else;
// only reached when it is not handed over at once.
constexpr auto kHeldInterruptGuard = std::chrono::seconds(1);

// Whether the thread blocks the signal now, as /proc tells.
bool ThreadBlocks(pid_t thread, int signal) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0)
      return Blocks(std::stoull(line.substr(7), nullptr, 16), signal);
  }
  return false;
}

// In the fresh copy, with SIGINT's default action: the broker's stop blocks the signals for its
// whole length, and a SIGINT comes meanwhile. The stop's first trace goes to a full pipe, so it
// stays in its block until a helper thread, which has seen the block, has sent the SIGINT and
// drains the pipe. The process ends by SIGINT as the stop returns; nothing after it runs.
TEST(HeldInterruptChild, IsHandedOverAsTheBrokersStopReturns) {
  if (std::getenv(kHeldInterruptVariable) == nullptr)
    GTEST_SKIP() << "runs in the copy of this program that HeldInterrupt starts";
  ASSERT_NE(signal(SIGINT, SIG_DFL), SIG_ERR);
  // Before the broker's threads begin, which read it.
  aKolvantisDebuggingEnable = true;
  aKolvantisDebuggingLevel = aDEBUG_BROKER;
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();

  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  std::fflush(stdout);
  const int savedOut = dup(STDOUT_FILENO);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(dup2(ends[1], STDOUT_FILENO), 0);
  // Fills the pipe: the next write to standard output waits for a reader.
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  const char filler[512] = {};
  while (write(STDOUT_FILENO, filler, sizeof filler) > 0) {
  }
  fcntl(STDOUT_FILENO, F_SETFL, flags);

  const pid_t stopping = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<bool> done{false};
  std::atomic<bool> sent{false};
  std::thread helper([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!done.load() && !ThreadBlocks(stopping, SIGINT))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (!done.load()) sent.store(kill(getpid(), SIGINT) == 0);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    char sink[4096];
    while (!done.load()) {
      if (read(ends[0], sink, sizeof sink) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  broker.destroyBroker();
  std::this_thread::sleep_for(kHeldInterruptGuard);
  done.store(true);
  helper.join();
  std::fflush(stdout);
  dup2(savedOut, STDOUT_FILENO);
  for (const int fd : {savedOut, ends[0], ends[1]}) close(fd);
  EXPECT_TRUE(sent.load());
  ADD_FAILURE() << "the process outlived the SIGINT that came during the broker's stop";
}

TEST(HeldInterrupt, EndsTheProcessAsTheCallThatHeldItBackReturns) {
  const RunResult run = RunProgram({SelfPath(), "--gtest_filter=HeldInterruptChild.*"},
                                   {std::string(kHeldInterruptVariable) + "=1"}, kInterruptRunMs);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.termSignal, SIGINT)
      << "ended by " << run.termSignal << ", exit " << run.exitCode << "\n"
      << run.out << run.err;
}

}  // namespace
