// The server commands end to end: the updater program with -G, -B, -J and -L against the
// stand-in update server over loopback HTTP and HTTPS (a verified certificate, one for
// another name, one the client has no CA for), the stand-in's scripted faults as messages and
// exit statuses within a bounded time, and the spinner on a terminal.

#include <cstdlib>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include "Params.h"
#include "bird_gen.h"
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
  std::vector<std::string> environment{std::string("LD_PRELOAD=") + KV_CURL_INIT_PROBE,
                                       "KV_CURL_PROBE_FILE=" + calls};
  // Under AddressSanitizer the preloaded probe comes before the sanitizer's runtime, which it
  // would refuse; the order does not matter to the probe.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                        (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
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
