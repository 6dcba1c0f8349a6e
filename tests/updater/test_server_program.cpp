// The server commands end to end: the updater program with -G, -B, -J and -L against the
// stand-in update server over loopback HTTP and HTTPS (a verified certificate, one for
// another name, one the client has no CA for), the stand-in's scripted faults as messages and
// exit statuses within a bounded time, the spinner on a terminal, and the records of several
// processes in one attribute file (the program and copies of this test program, one of them
// held back before its rename by a preloaded probe).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Params.h"
#include "UpdaterStore.h"
#include "bird_gen.h"
#include "lock_file_test_support.h"
#include "server_command_test_support.h"
#include "server_test_support.h"
#include "sim_update_server.h"
#include "support.h"

namespace {

using namespace server_test;
using servertest::ExpectEndedByTheStallBound;
using servertest::kQuickFailureMs;

std::string VersionLine() { return std::string("Updater (") + _app_version_text() + ")\n"; }

const std::string kDownloadHead =
    "Retrieving firmware for device with serial number 1234ABCD\n"
    "No build specified\nUsing Latest build\n";
const std::string kDownloadLatest =
    kDownloadHead +
    "Retrieving build 1234\nValidating build 1234 with server\nBuild 1234 is valid\n";
const std::string kTableHead =
    "Build List for device [1234ABCD]:\n\nBuild          \tVersion        \n";
const std::string kServerTable = kTableHead +
                                 "1234           \t1.2.3          \n"
                                 "1200           \t1.2.0          \n"
                                 "1100           \t1.1.9          \n";
const std::string kNoBuilds = "No builds found for device [1234ABCD]\n";
const std::string kCannedToken = "eyJhbGciOiJub25lIn0.eyJzbiI6IjAwMTJBQkNEIn0.c2lnbmF0dXJl";

// The environment that preloads a probe library into a child. Under AddressSanitizer the probe
// comes before the sanitizer's runtime, which it would refuse; the order does not matter to a
// probe.
std::vector<std::string> Preloading(const char* library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + library,
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
              (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0"};
}

// The program with -i <store> and -u <the stand-in>, then the words.
class ServerProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ClearClientEnvironment(); }

  void SetUp() override {
    server = std::make_unique<kvsim::SimUpdateServer>();
    ASSERT_TRUE(server->ready()) << server->error();
    ASSERT_TRUE(Firmware("1234", "1.2.3").write(files.file("served.bird")));
    ASSERT_TRUE(server->setBirdFile(files.file("served.bird")));
  }

  RunResult Run(const std::vector<std::string>& words, const std::vector<std::string>& env = {},
                bool onPty = false) {
    std::vector<std::string> argv = {KV_UPDATER_BINARY, "-i", store.path(), "-u", url()};
    argv.insert(argv.end(), words.begin(), words.end());
    return onPty ? RunOnPty(argv, env) : RunProgram(argv, env);
  }

  std::string url() const { return server->baseUrl(kPath); }
  std::string ModuleDir() const { return store.file("updater/" + std::string(kSerialText)); }

  std::unique_ptr<kvsim::SimUpdateServer> server;
  TempDir store;
  TempDir files;
};

TEST_F(ServerProgram, DownloadStoresTheLatestBuildAndTheLocalListShowsIt) {
  const RunResult download = Run({"-G", "-d", kSerialText});
  EXPECT_TRUE(download.exitedWith(0)) << download.out << download.err;
  EXPECT_EQ(download.out, VersionLine() + kDownloadLatest);
  EXPECT_EQ(download.err, "");
  EXPECT_TRUE(ReadText(ModuleDir() + "/1234.bird") == ReadText(files.file("served.bird")));
  EXPECT_EQ(SettingsValue(ReadText(ModuleDir() + "/.settings"), "LATEST_DOWNLOAD"), "1234.bird");

  const RunResult download1200 = Run({"-G", "-d", kSerialText, "-b", "1200"});
  EXPECT_TRUE(download1200.exitedWith(0)) << download1200.out << download1200.err;
  EXPECT_EQ(download1200.out, VersionLine() +
                                  "Retrieving firmware for device with serial number 1234ABCD\n"
                                  "Retrieving firmware build 1200\nRetrieving build 1200\n"
                                  "Validating build 1200 with server\nBuild 1200 is valid\n");

  // -L reads the store only: both files carry the descriptor version 1.2.3.
  ASSERT_TRUE(server->forget());
  const RunResult local = Run({"-L", "-d", kSerialText});
  EXPECT_TRUE(local.exitedWith(0)) << local.out << local.err;
  EXPECT_EQ(local.out, VersionLine() + kTableHead + "1200           \t1.2.3          \n" +
                           "1234           \t1.2.3          \n");
  EXPECT_EQ(local.err, "");
  EXPECT_EQ(server->targets(), std::vector<std::string>{});
}

// libcurl is set up once, by the program on its main thread before any handle is made, not left
// to the first handle: the download makes its handle on a worker thread.
TEST_F(ServerProgram, TheProgramSetsLibcurlUpOnceOnItsMainThreadBeforeAnyRequest) {
  const std::string calls = files.file("curl-calls.txt");
  std::vector<std::string> environment = Preloading(KV_CURL_INIT_PROBE);
  environment.push_back("KV_CURL_PROBE_FILE=" + calls);
  const RunResult run = Run({"-G", "-d", kSerialText}, environment);
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;

  const std::string noted = ReadText(calls);
  const std::string first = "curl_global_init main\n";
  EXPECT_EQ(noted.compare(0, first.size(), first), 0) << noted;
  EXPECT_EQ(noted.find("curl_global_init", first.size()), std::string::npos) << noted;
  EXPECT_NE(noted.find("curl_easy_init worker\n"), std::string::npos) << noted;
}

TEST_F(ServerProgram, BuildListIsShownNewestFirst) {
  const RunResult run = Run({"-B", "-d", kSerialText});
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(run.out, VersionLine() + kServerTable);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server->targets(),
            (std::vector<std::string>{std::string(kPath) + "?op=hi&rv=2&",
                                      std::string(kPath) + "?op=builds&sn=1234ABCD&"}));
}

TEST_F(ServerProgram, BuildListCutsLongTextsAndReplacesControlCharacters) {
  ASSERT_TRUE(server->setBody("builds", "ok\n1234567890123456789;2.0.0\n77;1.0.0\x1b[2J\n"));
  const RunResult run = Run({"-B", "-d", kSerialText});
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(run.out, VersionLine() + kTableHead + "123456789012345\t2.0.0          \n" +
                         "77             \t1.0.0?[2J      \n");
}

TEST_F(ServerProgram, TokenIsPrintedOnItsOwnLine) {
  const RunResult run = Run({"-J", "-d", kSerialText});
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(run.out, VersionLine() + kCannedToken + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server->targets(),
            (std::vector<std::string>{std::string(kPath) + "?op=hi&rv=2&",
                                      std::string(kPath) + "?json=false&op=ent_jwt&sn=1234ABCD&"}));
}

TEST_F(ServerProgram, LocalListOfAModuleWithoutDownloadsIsEmpty) {
  const RunResult run = Run({"-L", "-d", kSerialText});
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(run.out, VersionLine() + kNoBuilds);
  EXPECT_EQ(Entries(store.file("updater")), std::vector<std::string>{});
}

// --- Faults -------------------------------------------------------------------------------------

struct ProgramFaultCase {
  const char* name;
  const char* op;  // "" for a server that refuses connections
  const char* fault;
  std::vector<std::string> words;
  std::string out;  // after the version line
  std::string err;  // "URL" stands for the server's base URL
  int status;
};
std::ostream& operator<<(std::ostream& out, const ProgramFaultCase& c) { return out << c.name; }

const std::string kFetchFailed = "Download failed\nFailed to retrieve a valid BIRD file\n";
const std::string kLatestFetch = kDownloadHead +
                                 "Retrieving build 1234\nValidating build 1234 with server\n"
                                 "Build 1234 is valid\n";

const std::vector<ProgramFaultCase> kProgramFaults = {
    {"download_ping_refused",
     "",
     "",
     {"-G", "-d", kSerialText},
     kDownloadHead,
     "Server request failed for URL\n",
     1},
    {"download_ping_500",
     "hi",
     "status 500",
     {"-G", "-d", kSerialText},
     kDownloadHead,
     "Server request failed for URL\n",
     1},
    {"download_latest_no",
     "qu",
     "no",
     {"-G", "-d", kSerialText},
     kDownloadHead,
     "No build information for device\n",
     1},
    {"download_list_closed",
     "builds",
     "close",
     {"-G", "-d", kSerialText},
     kDownloadHead + "Retrieving build 1234\nValidating build 1234 with server\n",
     "No valid build 1234\n",
     1},
    {"download_file_cut", "bird", "cut", {"-G", "-d", kSerialText}, kLatestFetch, kFetchFailed, 1},
    {"download_file_missing",
     "bird",
     "lines 1",
     {"-G", "-d", kSerialText},
     kLatestFetch,
     "Failed to retrieve a valid BIRD file\n",
     1},
    {"download_file_not_bird",
     "bird",
     "oversize 4000",
     {"-G", "-d", kSerialText},
     kLatestFetch,
     "Build 1234 from the server is not a valid BIRD file; nothing was stored\n",
     1},
    // -B and -J show their failures but give 0 once they ran.
    {"builds_refused",
     "",
     "",
     {"-B", "-d", kSerialText},
     kNoBuilds,
     "Server request failed for URL\n",
     0},
    {"builds_list_404",
     "builds",
     "status 404",
     {"-B", "-d", kSerialText},
     kNoBuilds,
     "Failed to retrieve builds for 1234ABCD\n",
     0},
    {"builds_list_closed",
     "builds",
     "close",
     {"-B", "-d", kSerialText},
     kNoBuilds,
     "Failed to retrieve builds for 1234ABCD\n",
     0},
    {"token_ping_no",
     "hi",
     "no",
     {"-J", "-d", kSerialText},
     "\n",
     "Server request failed for URL\n",
     0},
    {"token_missing",
     "ent_jwt",
     "lines 1",
     {"-J", "-d", kSerialText},
     "\n",
     "Failed to retrieve jwt for 1234ABCD\n",
     0},
    {"token_cut",
     "ent_jwt",
     "cut",
     {"-J", "-d", kSerialText},
     "\n",
     "Failed to retrieve jwt for 1234ABCD\n",
     0},
};

class ServerProgramFault : public ServerProgram,
                           public ::testing::WithParamInterface<ProgramFaultCase> {};

TEST_P(ServerProgramFault, GivesItsMessageAndStatusQuickly) {
  const ProgramFaultCase& c = GetParam();
  if (c.op[0] == '\0')
    ASSERT_TRUE(server->refuseConnections());
  else
    ASSERT_TRUE(server->addFault(c.op, c.fault));
  const auto start = std::chrono::steady_clock::now();

  const RunResult run = Run(c.words);

  EXPECT_LT(ElapsedMs(start), kQuickFailureMs);
  std::string err = c.err;
  const size_t at = err.find("URL");
  if (at != std::string::npos) err.replace(at, 3, url());
  EXPECT_TRUE(run.exitedWith(c.status)) << run.out << run.err;
  EXPECT_EQ(run.out, VersionLine() + c.out);
  EXPECT_EQ(run.err, err);
  // A failed download records nothing.
  EXPECT_EQ(SettingsValue(ReadText(ModuleDir() + "/.settings"), "LATEST_DOWNLOAD"), "<none>");
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerProgramFault, ::testing::ValuesIn(kProgramFaults),
                         [](const ::testing::TestParamInfo<ProgramFaultCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(ServerProgram, AStalledDownloadEndsWithinTheBound) {
  ASSERT_TRUE(server->addFault("bird", "stall"));
  const auto start = std::chrono::steady_clock::now();
  const RunResult run = Run({"-G", "-d", kSerialText});
  ExpectEndedByTheStallBound(ElapsedMs(start));
  EXPECT_TRUE(run.exitedWith(1)) << run.out << run.err;
  EXPECT_EQ(run.err, kFetchFailed);
}

// --- The spinner ------------------------------------------------------------------------------

TEST_F(ServerProgram, OnATerminalTheSpinnerTurnsAndTheLineIsClearedAfterwards) {
  const RunResult run = Run({"-G", "-d", kSerialText}, {}, true);
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  const std::string firstFrame = "\r (Downloading) .      \r";
  const std::string cleared = "\r" + std::string(88, ' ') + "\r";
  const size_t frame = run.out.find(firstFrame);
  ASSERT_NE(frame, std::string::npos) << run.out;
  const size_t clear = run.out.find(cleared, frame);
  ASSERT_NE(clear, std::string::npos) << run.out;
  EXPECT_LT(run.out.find("Build 1234 is valid\n"), frame);
  EXPECT_EQ(run.out.find("(Downloading)", clear), std::string::npos) << run.out;
}

TEST_F(ServerProgram, WithoutATerminalNoSpinnerIsDrawn) {
  const RunResult run = Run({"-G", "-d", kSerialText});
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
}

// --- Record steps of several processes ---------------------------------------------------------

// What a copy of this test program records in the module's attribute file, one record step
// (UpdaterStoreItem::RecordAttributes, the step an update records its transfer with) per step.
const char* const kRecordModuleVariable = "KV_RECORD_STEP_MODULE";  // the module's directory
// "K=V,K=V;K=V", ";" between steps; empty: the copy only makes the module's store item, which
// creates a missing attribute file.
const char* const kRecordStepsVariable = "KV_RECORD_STEP_STEPS";
// When set, the copy creates the first file once it is running and starts only once the second
// one is there, so that copies started one after another record at the same time.
const char* const kRecordReadyVariable = "KV_RECORD_STEP_READY";
const char* const kRecordGoVariable = "KV_RECORD_STEP_GO";
const char* const kRecordStepTest = "StoreRecordStepCopy.RecordsTheStepsItIsGiven";

constexpr int kEventWaitMs = 20000;  // ms a test waits for another process to reach a point
constexpr int kEventPollMs = 2;      // ms between looks meanwhile
constexpr int kRenameHoldMs = 1000;  // ms the probe holds the record step's rename back

const char* const kTransferDate = "Sun Dec 13 00:00:00 2026";

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// True once path exists; false after kEventWaitMs without it.
bool AwaitFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
  struct stat info;
  while (stat(path.c_str(), &info) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kEventPollMs));
  }
  return true;
}

// Run only as a copy started by the tests below, with the variables above.
TEST(StoreRecordStepCopy, RecordsTheStepsItIsGiven) {
  const char* module = std::getenv(kRecordModuleVariable);
  const char* steps = std::getenv(kRecordStepsVariable);
  if (module == nullptr || steps == nullptr) GTEST_SKIP() << "runs only as a copy of a test";
  const std::string directory(module);
  const size_t slash = directory.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  UpdaterStoreItem item(directory.substr(0, slash).c_str(), directory.substr(slash + 1).c_str(),
                        STORE_ITEM_DIRECTORY);
  const char* ready = std::getenv(kRecordReadyVariable);
  const char* go = std::getenv(kRecordGoVariable);
  if (ready != nullptr && go != nullptr) {
    std::ofstream(ready).close();
    ASSERT_TRUE(AwaitFile(go));
  }
  for (const std::string& step : Split(steps, ';')) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& entry : Split(step, ',')) {
      const size_t equals = entry.find('=');
      ASSERT_NE(equals, std::string::npos) << entry;
      entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    EXPECT_TRUE(item.RecordAttributes(entries)) << step;
  }
}

// Whose write of the attribute file is held back.
enum class Held {
  Download,      // the download's record step
  UpdateRecord,  // the update's record step
  Creation,      // the first write of a missing file, by a store item's constructor
};

struct HeldRecordCase {
  const char* name;
  Held held;
};
std::ostream& operator<<(std::ostream& out, const HeldRecordCase& c) { return out << c.name; }

class ServerProgramHeldRecord : public ServerProgram,
                                public ::testing::WithParamInterface<HeldRecordCase> {};

// One process's write of the attribute file is held back just before its rename, while another
// process's record step runs: whichever comes first, the file keeps every record.
TEST_P(ServerProgramHeldRecord, KeepsEveryRecord) {
  const Held held = GetParam().held;
  ASSERT_EQ(std::system(("mkdir -p " + ModuleDir()).c_str()), 0);
  if (held != Held::Creation)
    std::ofstream(ModuleDir() + "/.settings") << "LATEST_TRANSFER=1100.bird\n";
  const std::string note = files.file("held.txt");
  std::vector<std::string> holding = Preloading(KV_RENAME_HOLD_PROBE);
  holding.insert(holding.end(), {"KV_RENAME_HOLD_NAME=.settings", "KV_RENAME_HOLD_NOTE=" + note,
                                 "KV_RENAME_HOLD_MS=" + std::to_string(kRenameHoldMs)});
  // The update's record step; none for the item that only creates the file.
  std::vector<std::string> copy = {
      std::string(kRecordModuleVariable) + "=" + ModuleDir(),
      std::string(kRecordStepsVariable) + "=" +
          (held == Held::Creation
               ? std::string()
               : std::string("LATEST_TRANSFER=1200.bird,LAST_TRANSFER_DATE=") + kTransferDate)};
  std::vector<std::string> heldCopy = copy;
  heldCopy.insert(heldCopy.end(), holding.begin(), holding.end());

  RunResult download;
  std::thread first([&] {
    if (held == Held::Download)
      download = Run({"-G", "-d", kSerialText}, holding);
    else
      ExpectPassesInFreshCopy(kRecordStepTest, heldCopy);
  });
  const bool reached = AwaitFile(note);
  if (reached) {
    if (held == Held::Download)
      ExpectPassesInFreshCopy(kRecordStepTest, copy);
    else
      download = Run({"-G", "-d", kSerialText});
  }
  first.join();
  ASSERT_TRUE(reached) << "the held write never reached its rename";

  EXPECT_TRUE(download.exitedWith(0)) << download.out << download.err;
  EXPECT_EQ(download.out, VersionLine() + kDownloadLatest);
  EXPECT_EQ(download.err, "");
  const std::string settings = ReadText(ModuleDir() + "/.settings");
  EXPECT_EQ(SettingsValue(settings, "LATEST_DOWNLOAD"), "1234.bird") << settings;
  EXPECT_TRUE(IsTimeText(SettingsValue(settings, "LAST_DOWNLOAD_DATE"))) << settings;
  EXPECT_TRUE(IsTimeText(SettingsValue(settings, "CREATED_TIME"))) << settings;
  if (held != Held::Creation) {
    EXPECT_EQ(SettingsValue(settings, "LATEST_TRANSFER"), "1200.bird") << settings;
    EXPECT_EQ(SettingsValue(settings, "LAST_TRANSFER_DATE"), kTransferDate) << settings;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Order, ServerProgramHeldRecord,
    ::testing::Values(HeldRecordCase{"the_download_held_while_an_update_records", Held::Download},
                      HeldRecordCase{"the_update_held_while_a_download_records",
                                     Held::UpdateRecord},
                      HeldRecordCase{"a_new_file_held_while_a_download_records", Held::Creation}),
    [](const ::testing::TestParamInfo<HeldRecordCase>& p) { return std::string(p.param.name); });

constexpr int kRecordingCopies = 3;  // processes recording at once
constexpr int kStepsPerCopy = 40;    // record steps of each, one key each
constexpr int kDownloads = 2;        // downloads run one after another meanwhile

// Copies of this program record a key per step, all at once, while downloads record theirs:
// no step loses another's key.
TEST_F(ServerProgram, RecordStepsOfSeveralProcessesAtOnceLoseNoKey) {
  ASSERT_EQ(std::system(("mkdir -p " + ModuleDir()).c_str()), 0);
  const std::string go = files.file("go");
  std::vector<std::thread> copies;
  for (int copy = 0; copy < kRecordingCopies; ++copy) {
    std::string steps;
    for (int step = 0; step < kStepsPerCopy; ++step)
      steps += "KEY_" + std::to_string(copy) + "_" + std::to_string(step) + "=" +
               std::to_string(step) + ";";
    const std::vector<std::string> environment = {
        std::string(kRecordModuleVariable) + "=" + ModuleDir(),
        std::string(kRecordStepsVariable) + "=" + steps,
        std::string(kRecordReadyVariable) + "=" + files.file("ready" + std::to_string(copy)),
        std::string(kRecordGoVariable) + "=" + go};
    copies.emplace_back([environment] { ExpectPassesInFreshCopy(kRecordStepTest, environment); });
  }
  bool allReady = true;
  for (int copy = 0; copy < kRecordingCopies; ++copy)
    allReady = AwaitFile(files.file("ready" + std::to_string(copy))) && allReady;
  std::ofstream(go).close();
  std::vector<RunResult> downloads;
  for (int run = 0; run < kDownloads; ++run) downloads.push_back(Run({"-G", "-d", kSerialText}));
  for (std::thread& copy : copies) copy.join();
  ASSERT_TRUE(allReady);

  for (const RunResult& run : downloads) {
    EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
    EXPECT_EQ(run.err, "");
  }
  const std::string settings = ReadText(ModuleDir() + "/.settings");
  EXPECT_EQ(SettingsValue(settings, "LATEST_DOWNLOAD"), "1234.bird") << settings;
  int lost = 0;
  for (int copy = 0; copy < kRecordingCopies; ++copy)
    for (int step = 0; step < kStepsPerCopy; ++step)
      if (SettingsValue(settings, "KEY_" + std::to_string(copy) + "_" + std::to_string(step)) !=
          std::to_string(step))
        ++lost;
  EXPECT_EQ(lost, 0) << settings;
}

// --- A lock file the record refuses ------------------------------------------------------------

constexpr int kRefusedRecordRunMs = 30000;  // ms the download may take; the refusal comes at once

class ServerProgramLockFile : public ServerProgram,
                              public ::testing::WithParamInterface<LockFileCase> {};

// A download whose record step meets a lock file that is not a regular file, or that cannot be
// opened, stores the build and succeeds all the same, saying that it could not record it; the
// attribute file keeps its content. Run as a user who may not write the lock file where the case
// asks for one.
TEST_P(ServerProgramLockFile, TheDownloadSucceedsWithoutItsRecord) {
  const LockFileCase& c = GetParam();
  ASSERT_EQ(std::system(("mkdir -p " + ModuleDir()).c_str()), 0);
  if (c.unprivileged) {
    ASSERT_TRUE(OpenToEveryone({store.path(), store.file("updater"), ModuleDir()}));
  }
  const std::string settings = ModuleDir() + "/.settings";
  const std::string lock = settings + KeyValueStore::LOCK_SUFFIX;
  const std::string kept = "LATEST_TRANSFER=1100.bird\n";
  std::ofstream(settings) << kept;
  const std::string target = files.file("target");
  const std::string unmade = MakeLockFile(c.kind, lock, target);
  if (!unmade.empty()) {
    GTEST_SKIP() << unmade;
  }

  // Made before the fork: the child only gives root up and starts the program.
  std::vector<std::string> words = {KV_UPDATER_BINARY, "-i", store.path(), "-u", url(), "-G", "-d",
                                    kSerialText};
  std::vector<std::string> environment = {"HOME=" + files.path()};
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (strncmp(*variable, "HOME=", 5) != 0) environment.emplace_back(*variable);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  const RunResult download = RunInChild(
      [&] {
        if (c.unprivileged && !DropRoot()) _exit(kCannotDropRootStatus);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);  // the program could not be started
      },
      Stdout::Pipe, kRefusedRecordRunMs);
  if (download.exitedWith(kCannotDropRootStatus)) {
    GTEST_SKIP() << "cannot run as another user here";
  }

  EXPECT_FALSE(download.timedOut) << "kept waiting by the lock file";
  EXPECT_TRUE(download.exitedWith(0)) << download.out << download.err;
  EXPECT_EQ(download.out, VersionLine() + kDownloadLatest);
  EXPECT_EQ(download.err, "Refused " + lock + ": " + LockFileRefusalReason(c.kind) +
                              "\nFailed to record the download of 1234.bird in " + settings + "\n");
  EXPECT_TRUE(ReadText(ModuleDir() + "/1234.bird") == ReadText(files.file("served.bird")));
  EXPECT_EQ(ReadText(settings), kept);
  EXPECT_EQ(Entries(ModuleDir()),
            (std::vector<std::string>{".settings", ".settings.lock", "1234.bird"}));
  EXPECT_TRUE(LinkTargetAsMade(c.kind, target));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerProgramLockFile, ::testing::ValuesIn(LockFileCases()),
                         [](const ::testing::TestParamInfo<LockFileCase>& p) {
                           return std::string(p.param.name);
                         });

// --- HTTPS --------------------------------------------------------------------------------------

enum class Tls { Verified, WrongName, NoCa };

struct TlsCase {
  std::string name;
  Tls tls;
  std::vector<std::string> words;
  std::string out;  // after the version line, when the connection is verified
  std::string failedOut;
  int failedStatus;
};
std::ostream& operator<<(std::ostream& out, const TlsCase& c) { return out << c.name; }

class ServerProgramHttps : public kvsim::TestCertificatesSuite<::testing::TestWithParam<TlsCase>> {
};

TEST_P(ServerProgramHttps, WorksOnlyOverAVerifiedConnection) {
  const TlsCase& c = GetParam();
  ASSERT_TRUE(certificates->ok()) << certificates->error();
  const bool wrongName = c.tls == Tls::WrongName;
  kvsim::SimUpdateServer server(wrongName ? certificates->wrongNameCert : certificates->serverCert,
                                wrongName ? certificates->wrongNameKey : certificates->serverKey);
  ASSERT_TRUE(server.ready()) << server.error();
  TempDir files;
  ASSERT_TRUE(Firmware("1234", "1.2.3").write(files.file("served.bird")));
  ASSERT_TRUE(server.setBirdFile(files.file("served.bird")));
  TempDir store;
  const std::string url = server.baseUrl(kPath);
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

  std::vector<std::string> argv = {KV_UPDATER_BINARY, "-i", store.path(), "-u", url};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  std::vector<std::string> env;
  if (c.tls != Tls::NoCa) env.push_back("CURL_CA_BUNDLE=" + certificates->caFile);
  const RunResult run = RunProgram(argv, env);

  if (c.tls == Tls::Verified) {
    EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
    EXPECT_EQ(run.out, VersionLine() + c.out);
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_TRUE(run.exitedWith(c.failedStatus)) << run.out << run.err;
    EXPECT_EQ(run.out, VersionLine() + c.failedOut);
    EXPECT_EQ(run.err, "Server request failed for " + url + "\n");
    // The handshake failed, so not even the first request reached the server.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
  }
}

std::vector<TlsCase> TlsCases() {
  const std::vector<std::string> download = {"-G", "-d", kSerialText};
  const std::vector<std::string> builds = {"-B", "-d", kSerialText};
  const std::vector<std::string> token = {"-J", "-d", kSerialText};
  std::vector<TlsCase> cases;
  for (const auto& tls :
       {std::make_pair("verified", Tls::Verified), std::make_pair("wrong_name", Tls::WrongName),
        std::make_pair("no_ca", Tls::NoCa)}) {
    const std::string name = tls.first;
    cases.push_back({"download_" + name, tls.second, download, kDownloadLatest, kDownloadHead, 1});
    cases.push_back({"builds_" + name, tls.second, builds, kServerTable, kNoBuilds, 0});
    cases.push_back({"token_" + name, tls.second, token, kCannedToken + "\n", "\n", 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Https, ServerProgramHttps, ::testing::ValuesIn(TlsCases()),
                         [](const ::testing::TestParamInfo<TlsCase>& p) { return p.param.name; });

}  // namespace
