// The download of a build (Updater::Download_Firmware) against the stand-in update server over
// loopback HTTP: the requests in order, what is stored and recorded, the checks a download
// passes before it is stored (in the one file its bytes are written to), the worker thread and
// the spinner, and every scripted fault of the stand-in ending in its message within a bounded
// time. Also the fingerprint variant.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FileReplace.h"
#include "HTTPRequest.h"
#include "Updater.h"
#include "bird_gen.h"
#include "server_command_test_support.h"
#include "server_test_support.h"
#include "sim_update_server.h"
#include "support.h"

namespace {

using namespace server_test;
using servertest::ExpectEndedByTheStallBound;
using servertest::kQuickFailureMs;

// ms within which a body over the cap must fail: the cap's 32 MiB cross loopback first, slowly
// under the sanitizers
constexpr long kOverTheCapFailureMs = 30000;
// Used only to size the spinner check in the stalled-answer test: a stall bound of S seconds at
// one turn per 100 ms gives S*1000/100 turns, of which a tenth are required.
constexpr long kSpinnerTurnMs = 100;  // ms between spinner turns while a download runs

// Joins kPath and the query with "?". Callers end each query with "&" because the server records
// every target with its last separator, e.g. Target("op=hi&rv=2&") gives kPath + "?op=hi&rv=2&".
std::string Target(const std::string& query) { return std::string(kPath) + "?" + query; }

// The three requests that come before any fetch, in the order they are sent: ping, latest build,
// build list. Their pairs are written in key order because that is how the server reports targets.
const std::string kPing = Target("op=hi&rv=2&");
const std::string kQuery = Target("op=qu&sn=1234ABCD&");
const std::string kBuilds = Target("op=builds&sn=1234ABCD&");

// Keys run bld, fw, no_cal, op, sn, in key order. fw is always kToken, whatever the build, and
// noCal is the literal text, so BirdTarget("1100") yields "...bld=1100&fw=" + kToken +
// "&no_cal=false&op=bird&sn=1234ABCD&".
std::string BirdTarget(const std::string& build, const std::string& noCal = "false") {
  return Target("bld=" + build + "&fw=" + kToken + "&no_cal=" + noCal + "&op=bird&sn=1234ABCD&");
}

class Download : public kvsim::StandInServerSuite<> {
 protected:
  void SetUp() override {
    StandInServerSuite::SetUp();
    // An assertion that fails inside the base SetUp only returns from that function, so this check
    // stops the fixture before it uses a server that is not ready.
    if (HasFatalFailure()) return;
    // Every test starts with op=bird answering build 1234, version 1.2.3; tests that need another
    // file call Serve again.
    ASSERT_TRUE(Serve(Firmware("1234", "1.2.3")));
  }

  // op=bird answers with this file.
  bool Serve(const birdgen::Builder& file) {
    // served is set from the builder's bytes before anything is written, so tests can compare a
    // stored file with exactly what the server answers.
    served = AsText(file.file());
    // The && short-circuits: if the file cannot be written, the server is left serving its
    // previous file and false comes back.
    return file.write(files.file("served.bird")) && server->setBirdFile(files.file("served.bird"));
  }

  // This same string is given to the Updater and substituted for "URL" in the expected fault
  // messages.
  std::string url() const { return server->baseUrl(kPath); }
  // The per-module directory under the store, named by the serial's text. A download creates it;
  // it is absent until then.
  std::string ModuleDir() const { return store.file(kSerialText); }
  std::string Stored(const std::string& name) const { return ReadText(ModuleDir() + "/" + name); }
  // The module's KEY=VALUE record, read with SettingsValue.
  std::string Settings() const { return Stored(".settings"); }

  // A module that already has a good download: 1200.bird, recorded as the latest.
  void StoreEarlierDownload() {
    // mkdir fails if the directory already exists, so this runs only before any download in the
    // test has made it.
    ASSERT_EQ(mkdir(ModuleDir().c_str(), 0755), 0);
    // Build 1200 is written as the earlier good download. The copy of 1234 below differs from
    // SetUp's served file in its third argument.
    ASSERT_TRUE(Firmware("1200", "1.2.0", 99).write(ModuleDir() + "/1200.bird"));
    ASSERT_TRUE(Firmware("1234", "1.2.3", 98).write(ModuleDir() + "/1234.bird"));
    // The record names 1200.bird as the latest. No .settings.lock is made here, so one appears
    // only if a download writes the record.
    std::ofstream(ModuleDir() + "/.settings") << "LATEST_DOWNLOAD=1200.bird\n";
  }

  TempDir store;
  TempDir files;
  std::string served;
  ServerDisplay display;
  // Members are initialised in declaration order, so store and display exist before updater. url()
  // reads the base class's server during construction, before SetUp runs.
  Updater updater{url().c_str(), store.path().c_str(), display};
};

// --- The road of a good download --------------------------------------------------------------

TEST_F(Download, FetchesTheLatestBuildStoresItAndRecordsIt) {
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), kLatest);

  EXPECT_EQ(display.errors, std::vector<std::string>{});
  // Validation is reported in two steps, after retrieval; the override test shows the second step
  // being replaced.
  EXPECT_EQ(display.infos,
            (std::vector<std::string>{"Retrieving build 1234", "Validating build 1234 with server",
                                      "Build 1234 is valid"}));
  // The pairs of each request in key order, unescaped, with the last "&".
  EXPECT_EQ(server->targets(),
            (std::vector<std::string>{kPing, kQuery, kBuilds, BirdTarget("1234")}));
  // EXPECT_TRUE(a == b) reports only that the texts differ, without printing two whole binary
  // files on failure.
  EXPECT_TRUE(Stored("1234.bird") == served);
  const std::string settings = Settings();
  // Success records three values: the file name as the latest, and two time stamps that are
  // checked only for form.
  EXPECT_EQ(SettingsValue(settings, "LATEST_DOWNLOAD"), "1234.bird");
  EXPECT_TRUE(IsTimeText(SettingsValue(settings, "LAST_DOWNLOAD_DATE"))) << settings;
  EXPECT_TRUE(IsTimeText(SettingsValue(settings, "UPDATED_TIME"))) << settings;
  // No temporary file is left beside the stored one.
  EXPECT_EQ(Entries(ModuleDir()),
            (std::vector<std::string>{".settings", ".settings.lock", "1234.bird"}));
}

// One way of writing the build text, and what Download_Firmware must make of it.
struct BuildCase {
  const char* name;
  const char* text;  // the build text handed in
  // Passed as the override argument: when set, the build list is not consulted.
  bool override;
  uint32_t result;      // 0: refused before anything was asked of the server
  const char* fetched;  // the bld value sent
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const BuildCase& c) { return out << c.name; }

class DownloadBuildText : public Download, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(DownloadBuildText, ChoosesTheBuildToFetch) {
  const BuildCase& c = GetParam();
  // The fourth argument, no_cal, stays false so that BirdTarget's default matches.
  const uint32_t result = updater.Download_Firmware(kSerial, c.text, c.override, false);

  EXPECT_EQ(result, c.result);
  // A refused text gets one error quoting the text exactly, and no request at all, not even the
  // ping, so parsing comes before any network use.
  if (c.result == 0) {
    EXPECT_EQ(display.errors, std::vector<std::string>{"Build number '" + std::string(c.text) +
                                                       "' must be an number"});
    EXPECT_EQ(server->targets(), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(display.errors, std::vector<std::string>{});
  const std::vector<std::string> targets = server->targets();
  // Asserted first so that back() is never called on an empty list.
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), BirdTarget(c.fetched));
  // With override the build list is not asked for.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), kBuilds), c.override ? 0 : 1);
  EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), std::string(c.fetched) + ".bird");
}

// "0" means latest (1234), and leading blanks are allowed. "12abc" keeps its digit prefix 12. "-5"
// and "abc" are refused. "4294967296" is 2^32, one past the largest uint32_t, and is refused even
// with override rather than wrapped to 0.
INSTANTIATE_TEST_SUITE_P(
    Builds, DownloadBuildText,
    ::testing::Values(BuildCase{"zero_is_the_latest", "0", false, 1234, "1234"},
                      BuildCase{"a_listed_build", "1200", false, 1200, "1200"},
                      BuildCase{"leading_blanks", "  1100", false, 1100, "1100"},
                      BuildCase{"digits_then_letters", "12abc", true, 12, "12"},
                      BuildCase{"unlisted_with_override", "777", true, 777, "777"},
                      BuildCase{"no_number", "abc", false, 0, ""},
                      BuildCase{"negative", "-5", false, 0, ""},
                      BuildCase{"beyond_32_bits", "4294967296", true, 0, ""}),
    [](const ::testing::TestParamInfo<BuildCase>& p) { return std::string(p.param.name); });

TEST_F(Download, OverrideSkipsTheValidationAndSaysSo) {
  // 1100 is fetched with override; the build list is skipped, and so is the validation message.
  EXPECT_EQ(updater.Download_Firmware(kSerial, "1100", true, false), 1100u);
  EXPECT_EQ(display.infos,
            (std::vector<std::string>{"Retrieving build 1100",
                                      "Override specified, skipping validation of build 1100"}));
  // Compared with the default road, only kBuilds is missing between the query and the fetch.
  EXPECT_EQ(server->targets(), (std::vector<std::string>{kPing, kQuery, BirdTarget("1100")}));
}

TEST_F(Download, NoCalIsSentAsAsked) {
  // no_cal=true is the only change to the fetch target; the build is still the latest.
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, true), kLatest);
  EXPECT_EQ(server->targets().back(), BirdTarget("1234", "true"));
}

TEST_F(Download, AnUnlistedBuildIsRefusedWithoutFetching) {
  EXPECT_EQ(updater.Download_Firmware(kSerial, "999", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"No valid build 999"});
  EXPECT_EQ(server->targets(), (std::vector<std::string>{kPing, kQuery, kBuilds}));
  EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "<none>");
}

TEST_F(Download, SerialNumberZeroAsksNothing) {
  // A zero serial is refused before the ping, so the server records nothing.
  EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"Serial Number must be non-zero"});
  EXPECT_EQ(server->targets(), std::vector<std::string>{});
}

TEST_F(Download, ANewModuleHasItsDirectoryBeforeTheLatestBuildIsAsked) {
  // The latest-build query fails, which shows the directory and CREATED_TIME are written after the
  // ping but before this query.
  ASSERT_TRUE(server->addFault("qu", "status 500"));
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
  EXPECT_EQ(display.errors, std::vector<std::string>{"No build information for device"});
  EXPECT_TRUE(IsTimeText(SettingsValue(Settings(), "CREATED_TIME")));
  // Only the record and its lock exist; no build file or temporary is left.
  EXPECT_EQ(Entries(ModuleDir()), (std::vector<std::string>{".settings", ".settings.lock"}));
}

TEST_F(Download, ALatestAnswerWithoutANumberFetchesNothing) {
  // "ok" and nothing more, and "ok" with a word: neither names a build.
  for (const char* body : {"ok\n", "ok\nlatest\nfwtoken-1\n"}) {
    // The query answer is replaced for each pass. override is true at 193, yet a missing number
    // still stops the call before the build list.
    ASSERT_TRUE(server->setBody("qu", body));
    // Clears the server's recorded targets so the comparison at 195 sees only this pass's
    // requests.
    ASSERT_TRUE(server->forget());
    display.errors.clear();
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", true, false), 0u) << body;
    EXPECT_EQ(display.errors, std::vector<std::string>{"No build information for device"}) << body;
    EXPECT_EQ(server->targets(), (std::vector<std::string>{kPing, kQuery})) << body;
  }
  EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "<none>");
}

// --- A download is checked before it is stored ---------------------------------------------------

struct BadFileCase {
  const char* name;
  // Sent as the whole op=bird answer: "ok", a line, then the file as base64.
  std::string body;  // the op=bird answer
  std::string error;
};
std::ostream& operator<<(std::ostream& out, const BadFileCase& c) { return out << c.name; }

// Encodes three bytes into four characters from the standard alphabet and pads a short last group
// with '='. For one last byte 0x4D, group is 0x4D0000: indexes 19 and 16 give "TQ", then "==".
std::string Base64(const birdgen::Bytes& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Each byte is widened to uint32_t before shifting, so the 24-bit group is built in an
    // unsigned 32-bit value.
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    text += alphabet[group >> 18 & 63];
    text += alphabet[group >> 12 & 63];
    // The third and fourth characters become '=' when the group lacks its second or third byte.
    // This is what makes every output length a multiple of four.
    text += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return text;
}

// The error for text that decodes as base64 but does not load as a file. Bad base64 has its own
// message, seen in BadFiles.
const std::string kNotStored =
    "Build 1234 from the server is not a valid BIRD file; nothing was stored";

// A file whose only firmware block holds its load address and no byte of image.
birdgen::Builder EmptyImage() {
  // A loader block of 200 pattern bytes, then a firmware block with an address and an empty image,
  // then a descriptor for build 1234. It is returned by value so a caller can append further
  // blocks.
  birdgen::Builder b;
  b.loader(0x20000000, birdgen::PatternBytes(200, 7))
      .firmware(0x00008000, {})
      .descriptor({"1234", "1.2.3", "00000000", "Alder"});
  return b;
}

std::vector<BadFileCase> BadFiles() {
  // Every bad file except the two base64 cases is derived from, or built beside, this served file.
  const birdgen::Bytes good = Firmware("1234", "1.2.3").file();
  birdgen::Bytes wrongSignature = good;
  // Only the first byte changes, so the signature check alone must catch this file.
  wrongSignature[0] = 'B';
  return {
      {"length_not_a_multiple_of_four", "ok\nYmlyZA=\n",
       "Build 1234 from the server is not valid base64 text; nothing was stored"},
      {"character_outside_the_alphabet", "ok\nYml*ZA==\n",
       "Build 1234 from the server is not valid base64 text; nothing was stored"},
      {"no_signature", "ok\n" + Base64(wrongSignature) + "\n", kNotStored},
      {"not_a_zlib_body", "ok\n" + Base64(birdgen::NonZlibBody(300, 5)) + "\n", kNotStored},
      {"cut_short", "ok\n" + Base64(birdgen::Truncated(good, good.size() / 2)) + "\n", kNotStored},
      {"header_only", "ok\n" + Base64(birdgen::Truncated(good, 6)) + "\n", kNotStored},
      {"firmware_without_an_image", "ok\n" + Base64(EmptyImage().file()) + "\n", kNotStored},
  };
}

class DownloadBadFile : public Download, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(DownloadBadFile, FailsAndLeavesTheStoredFilesAndRecordAlone) {
  // Earlier files and a record are put in place first so the test can show that a failed download
  // disturbs none of them.
  StoreEarlierDownload();
  const std::string before1234 = Stored("1234.bird");
  const std::string before1200 = Stored("1200.bird");
  const std::string settingsBefore = Settings();
  // Only the op=bird answer is replaced; ping, query and list still succeed, so each failure is
  // the file check's own.
  ASSERT_TRUE(server->setBody("bird", GetParam().body));

  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);

  EXPECT_EQ(display.errors, std::vector<std::string>{GetParam().error});
  EXPECT_TRUE(Stored("1234.bird") == before1234);
  EXPECT_TRUE(Stored("1200.bird") == before1200);
  EXPECT_EQ(Settings(), settingsBefore);
  // Exactly the three earlier entries: no temporary file is left behind, and no .settings.lock
  // appears, because the record was never rewritten.
  EXPECT_EQ(Entries(ModuleDir()),
            (std::vector<std::string>{".settings", "1200.bird", "1234.bird"}));
}

// BadFiles() runs once, when the tests are registered, so each case's body is built a single time.
INSTANTIATE_TEST_SUITE_P(Checks, DownloadBadFile, ::testing::ValuesIn(BadFiles()),
                         [](const ::testing::TestParamInfo<BadFileCase>& p) {
                           return std::string(p.param.name);
                         });

// Files that an update may not take as they are, which the store keeps all the same: a recovery
// loader's file holds loader blocks only, and an empty firmware block may stand beside one that
// carries an image.
struct KeptFileCase {
  const char* name;
  // Held by value: Serve writes it and records its bytes as served.
  birdgen::Builder file;
};
std::ostream& operator<<(std::ostream& out, const KeptFileCase& c) { return out << c.name; }

class DownloadKeptFile : public Download, public ::testing::WithParamInterface<KeptFileCase> {};

TEST_P(DownloadKeptFile, IsStoredAndRecorded) {
  // The file is swapped in before the call; the build number still comes from the query, so the
  // result is kLatest.
  ASSERT_TRUE(Serve(GetParam().file));

  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), kLatest);

  EXPECT_EQ(display.errors, std::vector<std::string>{});
  EXPECT_TRUE(Stored("1234.bird") == served);
  EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "1234.bird");
}

// The empty firmware block that fails on its own (firmware_without_an_image) is kept once a second
// block at another address carries 500 image bytes.
INSTANTIATE_TEST_SUITE_P(
    Checks, DownloadKeptFile,
    ::testing::Values(
        KeptFileCase{"loader_blocks_only",
                     birdgen::Builder().loader(0x20000000, birdgen::PatternBytes(200, 7))},
        KeptFileCase{"an_empty_block_beside_an_image",
                     EmptyImage().firmware(0x00010000, birdgen::PatternBytes(500, 8))}),
    [](const ::testing::TestParamInfo<KeptFileCase>& p) { return std::string(p.param.name); });

TEST_F(Download, AGoodFileReplacesTheStoredOneOfItsBuild) {
  // A 1234.bird already exists and the record names 1200.bird, so success must both overwrite the
  // file and move the record.
  StoreEarlierDownload();
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), kLatest);
  EXPECT_TRUE(Stored("1234.bird") == served);
  EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "1234.bird");
}

TEST_F(Download, LinksInTheStoreAreReplacedAndTheirTargetsLeftAlone) {
  ASSERT_EQ(mkdir(ModuleDir().c_str(), 0755), 0);
  const std::string settingsTarget = files.file("settings-elsewhere");
  const std::string buildTarget = files.file("build-elsewhere");
  std::ofstream(settingsTarget) << "LATEST_DOWNLOAD=1200.bird\n";
  std::ofstream(buildTarget) << "not the store's";
  // .settings and 1234.bird are symlinks to files outside the store. Writing through them would
  // change those targets.
  ASSERT_EQ(symlink(settingsTarget.c_str(), (ModuleDir() + "/.settings").c_str()), 0);
  ASSERT_EQ(symlink(buildTarget.c_str(), (ModuleDir() + "/1234.bird").c_str()), 0);

  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), kLatest);

  // The targets keep their old contents, so neither the record nor the build was written through a
  // link.
  EXPECT_EQ(ReadText(settingsTarget), "LATEST_DOWNLOAD=1200.bird\n");
  EXPECT_EQ(ReadText(buildTarget), "not the store's");
  for (const char* name : {"/.settings", "/1234.bird"}) {
    struct stat info;
    // lstat does not follow links, so S_ISREG shows that each link itself was replaced by a
    // regular file.
    ASSERT_EQ(lstat((ModuleDir() + name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
  }
  EXPECT_TRUE(Stored("1234.bird") == served);
  EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "1234.bird");
}

TEST_F(Download, AFileThatCannotBeWrittenFailsAndIsNotRecorded) {
  StoreEarlierDownload();
  // A directory where the file would go: it cannot be replaced by the file.
  ASSERT_EQ(mkdir((ModuleDir() + "/1100.bird").c_str(), 0755), 0);
  const std::string settingsBefore = Settings();

  EXPECT_EQ(updater.Download_Firmware(kSerial, "1100", false, false), 0u);

  ASSERT_EQ(display.errors.size(), 1u);
  // Only the prefix is fixed; rfind(prefix, 0) == 0 is a starts-with test. The number after it
  // must not be 0.
  EXPECT_EQ(display.errors[0].rfind("Failed to write file with ", 0), 0u) << display.errors[0];
  EXPECT_NE(display.errors[0], "Failed to write file with 0");
  EXPECT_EQ(Settings(), settingsBefore);
  // The directory remains and nothing else is added, so no temporary survives the failed rename.
  EXPECT_EQ(Entries(ModuleDir()),
            (std::vector<std::string>{".settings", "1100.bird", "1200.bird", "1234.bird"}));
}

// The names that come and go in one directory while it is watched, in order: "create NAME",
// "moved_from NAME", "moved_to NAME" and "delete NAME".
class DirectoryWatch {
 public:
  // The descriptor is nonblocking, so reading a drained queue returns -1 instead of waiting.
  // IN_CLOEXEC keeps it out of child processes.
  explicit DirectoryWatch(const std::string& directory)
      : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Only name-level events are watched; writes to a file's contents are not reported.
    constexpr uint32_t kNameEvents = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
    // watching_ is false if either inotify_init1 or inotify_add_watch failed, and tests assert on
    // it before relying on Events.
    watching_ =
        descriptor_ >= 0 && inotify_add_watch(descriptor_, directory.c_str(), kNameEvents) >= 0;
  }
  // The descriptor is owned here and closed once; copying is deleted so that two objects never
  // close the same one.
  ~DirectoryWatch() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool watching() const { return watching_; }

  // The events so far, those of names holding skip left out.
  std::vector<std::string> Events(const std::string& skip) {
    std::vector<std::string> events;
    // Aligned for inotify_event because each record's header is read in place from the buffer.
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t length = 0;
    // Reads until the nonblocking descriptor has nothing left; one read may return several
    // records.
    while ((length = read(descriptor_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is a fixed header followed by len bytes of NUL-padded name. The offset is
        // advanced first, so a skipped record still moves the loop on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Events without a name (len 0), such as a queue overflow, get an empty name.
        const std::string name = event->len > 0 ? event->name : "";
        // Overflow is reported before the skip test so that a lost event can never pass unnoticed.
        // An empty skip string matches every name and leaves only overflows.
        if (event->mask & IN_Q_OVERFLOW) events.push_back("overflow");
        if (name.find(skip) != std::string::npos) continue;
        if (event->mask & IN_CREATE) events.push_back("create " + name);
        if (event->mask & IN_MOVED_FROM) events.push_back("moved_from " + name);
        if (event->mask & IN_MOVED_TO) events.push_back("moved_to " + name);
        if (event->mask & IN_DELETE) events.push_back("delete " + name);
      }
    }
    return events;
  }

 private:
  int descriptor_;
  bool watching_ = false;
};

// The downloaded bytes go to disk once: into the hidden temporary that is loaded where it lies
// and then takes the build's name, or is removed when it does not load or cannot take it.
struct SingleWriteCase {
  const char* name;
  const char* build;
  // An empty body keeps the file served by SetUp.
  std::string body;        // the op=bird answer; empty for the served file
  bool directoryInTheWay;  // a directory stands where the file would go
  std::string error;       // the one error message; empty for a download that is stored
};
std::ostream& operator<<(std::ostream& out, const SingleWriteCase& c) { return out << c.name; }

class DownloadSingleWrite : public Download,
                            public ::testing::WithParamInterface<SingleWriteCase> {};

TEST_P(DownloadSingleWrite, TheBytesAreWrittenOnceToTheFileThatTakesTheBuildsName) {
  const SingleWriteCase& c = GetParam();
  StoreEarlierDownload();
  // The stored name is the build text plus ".bird", e.g. "1100" gives "1100.bird".
  const std::string name = std::string(c.build) + ".bird";
  if (c.directoryInTheWay) {
    ASSERT_EQ(mkdir((ModuleDir() + "/" + name).c_str(), 0755), 0);
  }
  if (!c.body.empty()) {
    ASSERT_TRUE(server->setBody("bird", c.body));
  }
  // Taken after setup and before the watch starts, so it lists the state a failure must leave
  // unchanged.
  const std::vector<std::string> entriesBefore = Entries(ModuleDir());
  const std::string before1234 = Stored("1234.bird");
  // Started only now, so the events are the download's own and not those of StoreEarlierDownload
  // or the mkdir above.
  DirectoryWatch watch(ModuleDir());
  ASSERT_TRUE(watch.watching());

  // With override true, the build list is not consulted; both builds here are fetched directly.
  const uint32_t result = updater.Download_Firmware(kSerial, c.build, true, false);

  // The attribute file's own replacement is not what is looked at here.
  const std::vector<std::string> events = watch.Events(".settings");
  const std::string temporary = HiddenTemporaryName(name);
  if (c.error.empty()) {
    // For a stored download the result is the build as a number, e.g. "1100" gives 1100.
    EXPECT_EQ(result, static_cast<uint32_t>(std::stoul(c.build)));
    EXPECT_EQ(display.errors, std::vector<std::string>{});
    // One create and one rename, with no second create and no delete, is what shows that the bytes
    // reached disk once, in the temporary that then took the build's name.
    EXPECT_EQ(events, (std::vector<std::string>{"create " + temporary, "moved_from " + temporary,
                                                "moved_to " + name}));
    EXPECT_TRUE(Stored(name) == served);
    EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), name);
  } else {
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0].rfind(c.error, 0), 0u) << display.errors[0];
    // On failure the temporary is created and then deleted, never renamed; the earlier files and
    // the record stay as they were.
    EXPECT_EQ(events, (std::vector<std::string>{"create " + temporary, "delete " + temporary}));
    EXPECT_EQ(Entries(ModuleDir()), entriesBefore);
    EXPECT_TRUE(Stored("1234.bird") == before1234);
    EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "1200.bird");
  }
}

// The error in each case is matched as a prefix. The directory case shows that a good file unable
// to take its name reports a write failure, not kNotStored.
INSTANTIATE_TEST_SUITE_P(
    Stores, DownloadSingleWrite,
    ::testing::Values(
        SingleWriteCase{"a_good_file_replaces_its_build", "1234", "", false, ""},
        SingleWriteCase{"a_good_file_of_a_new_build", "1100", "", false, ""},
        SingleWriteCase{"a_file_that_does_not_load", "1234",
                        "ok\n" + Base64(birdgen::NonZlibBody(300, 5)) + "\n", false, kNotStored},
        // A good file that cannot take its name is a write failure, not a bad file.
        SingleWriteCase{"a_directory_in_the_way", "1100", "", true, "Failed to write file with 6"}),
    [](const ::testing::TestParamInfo<SingleWriteCase>& p) { return std::string(p.param.name); });

// --- Scripted faults of the stand-in ------------------------------------------------------------

struct FaultCase {
  const char* name;
  const char* op;
  std::string fault;
  // Only a trailing "URL" is replaced with url() before comparing.
  std::vector<std::string> errors;  // "URL" stands for the server's base URL
  uint32_t result;
  // Most faults must end within kQuickFailureMs. A case may widen this, as the over-the-cap body
  // does.
  long withinMs = kQuickFailureMs;  // the failure's bound
};
std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

// A failed fetch reports both messages, in this order.
const std::vector<std::string> kFetchFailed = {"Download failed",
                                               "Failed to retrieve a valid BIRD file"};
const std::vector<std::string> kUnreachable = {"Server request failed for URL"};

class DownloadFault : public Download, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DownloadFault, EndsWithItsMessageQuickly) {
  const FaultCase& c = GetParam();
  // The fault is attached to requests with this op. The "*" op in the cases applies it to every
  // request.
  ASSERT_TRUE(server->addFault(c.op, c.fault));
  // The steady clock is used so that wall-clock changes cannot distort the bound.
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), c.result);

  EXPECT_LT(ElapsedMs(start), c.withinMs);
  std::vector<std::string> errors = c.errors;
  for (std::string& error : errors)
    if (error.size() >= 3 && error.compare(error.size() - 3, 3, "URL") == 0)
      error = error.substr(0, error.size() - 3) + url();
  EXPECT_EQ(display.errors, errors);
  // Every failing case must leave the record without a latest download.
  if (c.result == 0) {
    EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "<none>");
  }
  // Whatever happened, the spinner was stopped on the calling thread.
  if (!display.spins.empty()) {
    EXPECT_FALSE(display.spins.back().on);
    EXPECT_EQ(display.spins.back().thread, std::this_thread::get_id());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFault,
    ::testing::Values(
        FaultCase{"ping_status_500", "hi", "status 500", kUnreachable, 0},
        FaultCase{"ping_answers_no", "hi", "no", kUnreachable, 0},
        FaultCase{"ping_closed", "hi", "close", kUnreachable, 0},
        FaultCase{"ping_cut_off", "hi", "cut", kUnreachable, 0},
        FaultCase{"latest_status_404", "qu", "status 404", {"No build information for device"}, 0},
        FaultCase{"latest_closed", "qu", "close", {"No build information for device"}, 0},
        FaultCase{"latest_answer_only_ok", "qu", "lines 1", {"No build information for device"}, 0},
        FaultCase{"list_answers_no", "builds", "no", {"No valid build 1234"}, 0},
        FaultCase{"list_cut_off", "builds", "cut", {"No valid build 1234"}, 0},
        FaultCase{"file_status_500", "bird", "status 500", kFetchFailed, 0},
        FaultCase{"file_answers_no", "bird", "no", kFetchFailed, 0},
        FaultCase{"file_closed", "bird", "close", kFetchFailed, 0},
        FaultCase{"file_cut_off", "bird", "cut", kFetchFailed, 0},
        FaultCase{
            "file_line_missing", "bird", "lines 1", {"Failed to retrieve a valid BIRD file"}, 0},
        FaultCase{"file_of_zero_bytes", "bird", "oversize 100", {kNotStored}, 0},
        FaultCase{"file_over_the_body_cap", "bird",
                  "oversize-unsized " + std::to_string(HTTP_MAX_BODY_BYTES), kFetchFailed, 0,
                  kOverTheCapFailureMs},
        // A CR LF answer still decodes: the carriage return is not part of the text.
        FaultCase{"file_with_crlf", "bird", "crlf", {}, kLatest},
        FaultCase{"every_answer_crlf", "*", "crlf", {}, kLatest}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(Download, AServerThatRefusesConnectionsFailsAtTheFirstRequest) {
  // A second server, separate from the fixture's, that refuses connections; the Updater below is
  // aimed at it but shares the fixture's store and display.
  kvsim::SimUpdateServer gone;
  ASSERT_TRUE(gone.ready()) << gone.error();
  ASSERT_TRUE(gone.refuseConnections());
  Updater offline(gone.baseUrl(kPath).c_str(), store.path().c_str(), display);
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ(offline.Download_Firmware(kSerial, "", false, false), 0u);

  EXPECT_LT(ElapsedMs(start), kQuickFailureMs);
  EXPECT_EQ(display.errors,
            std::vector<std::string>{"Server request failed for " + gone.baseUrl(kPath)});
  // Nothing was asked before the ping, so the store was not touched.
  EXPECT_EQ(Entries(store.path()), std::vector<std::string>{});
}

// --- The worker thread and the spinner --------------------------------------------------------

TEST_F(Download, TheSpinnerTurnsOnTheCallingThreadAndStopsOnce) {
  // Taken before the call so the worker thread's exit can be checked against it.
  const size_t threadsBefore = ThreadCount();
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), kLatest);

  ASSERT_GE(display.spins.size(), 2u);
  // Every record but the last turns the spinner; the last one stops it.
  for (size_t i = 0; i + 1 < display.spins.size(); ++i) EXPECT_TRUE(display.spins[i].on) << i;
  EXPECT_FALSE(display.spins.back().on);
  for (const ServerDisplay::Spin& spin : display.spins) {
    EXPECT_EQ(spin.label, "Downloading");
    EXPECT_EQ(spin.thread, std::this_thread::get_id());
  }
  // The worker was joined before the call returned.
  EXPECT_EQ(ThreadCountOnceDownTo(threadsBefore), threadsBefore);
}

TEST_F(Download, AStalledFileAnswerEndsWithinTheBoundWhileTheSpinnerTurns) {
  // The file answer stalls partway, so only the stall bound ends the download.
  ASSERT_TRUE(server->addFault("bird", "stall-body"));
  const size_t threadsBefore = ThreadCount();
  const auto start = std::chrono::steady_clock::now();

  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);

  ExpectEndedByTheStallBound(ElapsedMs(start));
  EXPECT_EQ(display.errors, kFetchFailed);
  EXPECT_EQ(ThreadCountOnceDownTo(threadsBefore), threadsBefore);
  // One turn per 100 ms of the bound's wait; a tenth of them at least, as a busy machine may
  // wake the spinner late.
  EXPECT_GE(static_cast<long>(display.spins.size()),
            HTTP_STALL_TIMEOUT_S * 1000 / kSpinnerTurnMs / 10);
  ASSERT_FALSE(display.spins.empty());
  EXPECT_FALSE(display.spins.back().on);
  // Exactly one stop record, so the spinner was stopped once, at the end, and never in between.
  EXPECT_EQ(std::count_if(display.spins.begin(), display.spins.end(),
                          [](const ServerDisplay::Spin& spin) { return !spin.on; }),
            1);
  EXPECT_EQ(SettingsValue(Settings(), "LATEST_DOWNLOAD"), "<none>");
}

// --- The fingerprint variant --------------------------------------------------------------------

const Fingerprint kChip = {{0xDEADBEEF, 0x00000001, 0xABCDEF01, 0x00000000}};
// Each of kChip's four words appears as eight upper-case hex digits, zero-padded, joined by an
// escaped space, with the keys in order.
const std::string kFix = Target("brief=true&fp=DEADBEEF%2000000001%20ABCDEF01%2000000000&op=fix&");

TEST_F(Download, AFingerprintFetchesTheBuildOfTheModuleTheServerNames) {
  // The stand-in names module 0012ABCD and build 1234 for any fingerprint.
  EXPECT_EQ(updater.Download_Firmware(kChip, "", false), kLatest);

  EXPECT_EQ(display.errors, std::vector<std::string>{});
  // The fix request comes first, then the usual road using the serial the server names instead of
  // kSerial.
  EXPECT_EQ(server->targets(),
            (std::vector<std::string>{
                kFix, kPing, Target("op=qu&sn=0012ABCD&"), Target("op=builds&sn=0012ABCD&"),
                Target("bld=1234&fw=fwtoken-1234&no_cal=false&op=bird&sn=0012ABCD&")}));
  // The file is stored under the named module's directory, not under kSerial's.
  EXPECT_TRUE(ReadText(store.file("0012ABCD/1234.bird")) == served);
}

TEST_F(Download, AFingerprintWithAGivenBuildFetchesThatBuild) {
  EXPECT_EQ(updater.Download_Firmware(kChip, "1200", false), 1200u);
  // The given build replaces the latest in bld, while fw keeps the same token.
  EXPECT_EQ(server->targets().back(),
            Target("bld=1200&fw=fwtoken-1234&no_cal=false&op=bird&sn=0012ABCD&"));
}

TEST_F(Download, AFingerprintTheServerDoesNotKnowFetchesNothing) {
  ASSERT_TRUE(server->addFault("fix", "no"));
  // The fix request is answered "no", so the call returns 0 before any ping.
  EXPECT_EQ(updater.Download_Firmware(kChip, "", false), 0u);
  EXPECT_EQ(display.errors,
            std::vector<std::string>{
                "Failed to retrieve recovery information from Zentrova update server"});
  // Only the fix request was made, so nothing further was asked of the server.
  EXPECT_EQ(server->targets(), std::vector<std::string>{kFix});
}

}  // namespace
