// The per-module store: its root and module directories, the search by exact serial name,
// the listing of stored builds, and writing and reading firmware files.
#include "Log.h"
#include "UpdaterStore.h"
#include "lock_file_test_support.h"
#include "store_test_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is missing; the tests use
// this to ask whether a path was made, not what it points to.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The message of the runtime_error that body throws; empty when it throws none.
template <typename Body>
std::string ThrownText(Body body) {
  // Only std::runtime_error is caught, so any other exception escapes and fails the test. A body
  // that returns normally yields the empty string, which makes an EXPECT_EQ against a message fail
  // when nothing was thrown.
  try {
    body();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return std::string();
}

// Compared with the output of WithTimesMarked, so each time value appears as <time>. These are the
// contents a module's attribute file gets when it is made fresh by AddDevice or by FindDevice with
// an item.
const char* const kFreshSettings = "CREATED_TIME=<time>\nUPDATED_TIME=<time>\n";

// A minimal BIRD file: header, then a zlib stream holding one stored (uncompressed) deflate
// block with a block count of 1, one firmware block at 0x1000 with a 4-byte payload, and a
// checksum word.
std::string MinimalBirdFile() {
  // The four pieces add up to 4 + 5 + 4 + 4 + 4 = 21 bytes, which becomes the stored block's
  // length below.
  const std::string inflated = std::string("\x00\x00\x00\x01", 4) +           // block count
                               std::string("\x01\x00\x00\x00\x08", 5) +       // firmware, length 8
                               std::string("\x00\x00\x10\x00", 4) + "DATA" +  // address, payload
                               std::string("\x12\x34\x56\x78", 4);            // checksum word
  // a and b compute the Adler-32 checksum of the inflated bytes: they start at 1 and 0, and each
  // step is reduced modulo 65521. zlib places this checksum after the deflate data.
  uint32_t a = 1;
  uint32_t b = 0;
  for (unsigned char c : inflated) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // b fills the high 16 bits and a the low 16 bits of the checksum word.
  const uint32_t adler = (b << 16) | a;
  // A stored block's LEN field holds 16 bits; 21 fits easily.
  const uint16_t length = static_cast<uint16_t>(inflated.size());
  // The two-byte zlib header comes before the single deflate block.
  std::string stream = "\x78\x01";
  stream += '\x01';  // final block, stored
  // LEN is written least significant byte first, so 21 becomes the bytes 0x15 and 0x00.
  stream += static_cast<char>(length & 0xFF);
  stream += static_cast<char>(length >> 8);
  // NLEN is the ones' complement of LEN. The ~ operator works on the value promoted to int, so
  // each byte is masked. For 21, ~21 gives the bytes 0xEA and 0xFF.
  stream += static_cast<char>(~length & 0xFF);
  stream += static_cast<char>((~length >> 8) & 0xFF);
  stream += inflated;
  // The Adler-32 trailer is written most significant byte first, using shifts of 24, 16, 8 and 0.
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>((adler >> shift) & 0xFF);
  // The six-byte file header is placed before the zlib stream; it is built with an explicit length
  // so its bytes are taken exactly.
  return std::string("bird\x01\x01", 6) + stream;
}

// The module's name is its serial written as eight uppercase hex digits. Other tests confirm this:
// 0x0000ABCD becomes "0000ABCD", and 1u becomes "00000001".
constexpr unsigned int kSerial = 0x1234ABCD;
const char* const kSerialText = "1234ABCD";

// Every test runs with the store's and the attribute file's log captured.
class StoreTest : public ::testing::Test {
 protected:
  // dir.file only composes a path. Nothing exists at base until a store, or the lock-file test's
  // own mkdir, creates it.
  void SetUp() override { base = dir.file("updater"); }
  // Returns everything captured since the fixture was built. The listing test saves the size first
  // and takes a substring so it sees only later lines.
  std::string Logged() { return log.Logged(); }
  // Creates entries below a directory: names ending in "/" become directories, the others
  // files holding "x".
  static void Populate(const std::string& directory, const std::vector<std::string>& entries) {
    // mkdir accepts the trailing slash, so a directory name can be passed on as written.
    for (const std::string& entry : entries) {
      if (!entry.empty() && entry.back() == '/')
        ASSERT_EQ(mkdir((directory + "/" + entry).c_str(), 0755), 0) << entry;
      else
        WriteBytes(directory + "/" + entry, "x");
    }
  }
  // Defaults to the directory of kSerial's module; other tests pass another eight-digit name.
  std::string Module(const char* name = kSerialText) const { return base + "/" + name; }

  TempDir dir;
  std::string base;
  // Both the store's package and the attribute file's package are enabled. This lets the listing
  // test show that no attribute line was logged.
  LogCapture log{DEBUG_Updater | DEBUG_Attributes};
};

// The root sits two directory levels that do not exist yet below the temp directory.
TEST_F(StoreTest, RootIsCreatedWithItsParentsAndThenFoundExisting) {
  const std::string deep = dir.file("a/b/updater");
  {
    UpdaterStore store(deep.c_str());
    EXPECT_STREQ(store.BasePath(), deep.c_str());
  }
  ASSERT_TRUE(IsDirectory(deep));
  struct stat info;
  ASSERT_EQ(stat(deep.c_str(), &info), 0);
  // The umask can only be read by setting it, so the second call puts it back. The expected mode
  // is 0755 with the umask bits removed: 0755 under umask 022, 0700 under umask 077.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);

  UpdaterStore again(deep.c_str());
  // Exactly two lines are expected: creation is logged once, and the second store logs that the
  // root already exists.
  EXPECT_EQ(Logged(), "UpdaterStore: Created directory [" + deep + "].\n" + "UpdaterStore: [" +
                          deep + "] already exists.\n");
}

// One way a root path fails to become a directory, with the message the store's constructor throws
// for it.
struct RootFailure {
  const char* name;
  std::string root;      // below the temp directory
  std::string expected;  // the exception's text, with @ for the root's full path
};

// Makes gtest print a failing case by its name.
void PrintTo(const RootFailure& c, std::ostream* os) { *os << c.name; }

class StoreRootFailureTest : public StoreTest, public ::testing::WithParamInterface<RootFailure> {};

// "plain" is a regular file. It serves as the root itself in one case and as the root's parent in
// the other.
TEST_P(StoreRootFailureTest, RootThatCannotBeADirectoryThrows) {
  WriteBytes(dir.file("plain"), "x");
  const std::string root = dir.file(GetParam().root);
  std::string expected = GetParam().expected;
  // The root's full path is only known at run time, so it replaces the '@' in the expected text.
  expected.replace(expected.find('@'), 1, root);
  EXPECT_EQ(ThrownText([&] { UpdaterStore store(root.c_str()); }), expected);
  // Neither failure alters the file that is in the way.
  EXPECT_EQ(Slurp(dir.file("plain")), "x");
}

INSTANTIATE_TEST_SUITE_P(
    Roots, StoreRootFailureTest,
    ::testing::Values(RootFailure{"RootIsAFile", "plain", "UpdaterStore: @ exists and is a file"},
                      RootFailure{"ParentIsAFile", "plain/updater",
                                  "UpdaterStore: Could not create directory @ error 12"}),
    [](const ::testing::TestParamInfo<RootFailure>& param) {
      return std::string(param.param.name);
    });

// A serial with leading zero digits still gives an eight-character name.
TEST_F(StoreTest, AddDeviceCreatesTheModuleDirectoryWithAFreshAttributeFile) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(0x0000ABCDu);

  EXPECT_TRUE(IsDirectory(Module("0000ABCD")));
  EXPECT_EQ(WithTimesMarked(Slurp(Module("0000ABCD") + "/.settings")), kFreshSettings);
  // The item keeps the store root and the module name apart; the module's path is the two joined.
  EXPECT_EQ(item.directory, base);
  EXPECT_EQ(item.name, "0000ABCD");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  EXPECT_NE(item.attributes["CREATED_TIME"], nullptr);
  EXPECT_EQ(item.attributes.Path(), Module("0000ABCD") + "/.settings");
  // Not dirty right after the file is created: the fresh contents are already on disk.
  EXPECT_FALSE(item.attributes.IsDirty());
}

// The module directory and its file exist before AddDevice is called. The file must come back byte
// for byte, with no time keys added.
TEST_F(StoreTest, AddDeviceOfAKnownModuleKeepsItsAttributes) {
  UpdaterStore store(base.c_str());
  ASSERT_EQ(mkdir(Module().c_str(), 0755), 0);
  WriteBytes(Module() + "/.settings", "LATEST_DOWNLOAD=900.bird\n");

  UpdaterStoreItem item = store.AddDevice(kSerial);
  EXPECT_EQ(item.attributes.GetString("LATEST_DOWNLOAD", nullptr), "900.bird");
  EXPECT_EQ(Slurp(Module() + "/.settings"), "LATEST_DOWNLOAD=900.bird\n");
}

// A plain file already occupies the module's path.
TEST_F(StoreTest, AddDeviceWhoseDirectoryIsAFileThrows) {
  UpdaterStore store(base.c_str());
  WriteBytes(Module(), "x");
  EXPECT_EQ(ThrownText([&] { store.AddDevice(kSerial); }),
            "UpdaterStore: " + Module() + " exists and is a file");
}

// Every name, including null, must be refused. Afterwards the temp directory holds only the root,
// and the root is empty. So nothing was made for any name, including "../escape", which would have
// landed beside the root.
TEST_F(StoreTest, AddDeviceRefusesNamesThatLeaveTheStore) {
  UpdaterStore store(base.c_str());
  for (const char* name : {"", ".", "..", "../escape", "a/b", static_cast<const char*>(nullptr)}) {
    EXPECT_NE(ThrownText([&] {
                store.AddDevice(name);
              }).find("UpdaterStore: invalid module directory name"),
              std::string::npos)
        << (name ? name : "(null)");
  }
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"updater"});
  EXPECT_TRUE(Names(base).empty());
}

// What one root listing holds, and what a search for kSerial must report against it.
struct SearchCase {
  const char* name;
  std::vector<std::string> entries;  // in the root; "/" at the end makes a directory
  bool found;
  store_item_t kind;  // of the match
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// Matching is on the whole entry name and is case-sensitive. Suffixed, prefixed, zero-padded and
// lowercase names are all other modules. A plain file with the exact name still matches, with kind
// STORE_ITEM_FILE.
const std::vector<SearchCase> kSearchCases = {
    {"EmptyStore", {}, false, STORE_ITEM_UNSET},
    {"SuffixedDirectoryIsAnotherModule", {"1234ABCD-old/"}, false, STORE_ITEM_UNSET},
    {"PrefixedDirectoryIsAnotherModule", {"X1234ABCD/", "01234ABCD/"}, false, STORE_ITEM_UNSET},
    {"LowerCaseIsAnotherName", {"1234abcd/"}, false, STORE_ITEM_UNSET},
    {"ExactDirectoryAmongSimilarOnes",
     {"1234ABCD-old/", "1234ABCD/", "X1234ABCD/"},
     true,
     STORE_ITEM_DIRECTORY},
    {"ExactFileIsTakenAsAFile", {"1234ABCD"}, true, STORE_ITEM_FILE},
};

class StoreSearchTest : public StoreTest, public ::testing::WithParamInterface<SearchCase> {};

// The search runs once with an item and once with nullptr; both runs must return the same result.
TEST_P(StoreSearchTest, OnlyTheExactSerialNameMatches) {
  UpdaterStore store(base.c_str());
  Populate(base, GetParam().entries);

  UpdaterStoreItem item;
  EXPECT_EQ(store.FindDevice(kSerial, &item), GetParam().found);
  EXPECT_EQ(store.FindDevice(kSerial, nullptr), GetParam().found);
  if (GetParam().found) {
    EXPECT_EQ(item.directory, base);
    EXPECT_EQ(item.name, kSerialText);
    EXPECT_EQ(item.kind, GetParam().kind);
  } else {
    // When nothing is found, a default item stays invalid and unset.
    EXPECT_FALSE(item.IsValid());
    EXPECT_EQ(item.kind, STORE_ITEM_UNSET);
  }
  // No other module directory was opened as an item.
  for (const std::string& entry : GetParam().entries) {
    if (entry.back() == '/' && entry != std::string(kSerialText) + "/") {
      EXPECT_FALSE(Exists(base + "/" + entry + ".settings")) << entry;
    }
  }
  // The log line names the outcome and the serial in its eight-digit form.
  const std::string outcome = GetParam().found ? "Found" : "Not Found";
  EXPECT_NE(Logged().find("UpdaterStore: FindDevice " + outcome + " 1234ABCD.\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Entries, StoreSearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& param) {
                           return std::string(param.param.name);
                         });

// The root's own path contains "1234ABCD". The search must compare only the entries below the
// root, so it finds nothing until the module is added.
TEST_F(StoreTest, RootWhosePathHoldsTheSerialMatchesOnlyTheModuleItself) {
  const std::string root = dir.file("1234ABCD");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const std::string store_base = root + "/updater";
  UpdaterStore store(store_base.c_str());
  Populate(store_base, {"00000001/"});

  EXPECT_FALSE(store.FindDevice(kSerial, nullptr));
  store.AddDevice(kSerial);
  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice(kSerial, &item));
  EXPECT_EQ(item.name, kSerialText);
}

// A search without an item creates no attribute file, so the found module's directory stays empty.
TEST_F(StoreTest, SearchWithoutAnItemCreatesNothing) {
  UpdaterStore store(base.c_str());
  Populate(base, {"1234ABCD/"});
  EXPECT_TRUE(store.FindDevice(kSerialText, nullptr));
  EXPECT_TRUE(Names(Module()).empty());
}

// GetInt reads "900.bird" as 900. A second module that has no attribute file gets a fresh one when
// FindDevice fills an item for it.
TEST_F(StoreTest, FoundModuleComesWithItsAttributesAndGetsAFileWhenItHasNone) {
  UpdaterStore store(base.c_str());
  Populate(base, {"1234ABCD/", "00000001/"});
  WriteBytes(Module() + "/.settings", "LATEST_DOWNLOAD=900.bird\n");

  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice(kSerial, &item));
  EXPECT_EQ(item.attributes.GetString("LATEST_DOWNLOAD", nullptr), "900.bird");
  EXPECT_EQ(item.attributes.GetInt("LATEST_DOWNLOAD", 0), 900);

  UpdaterStoreItem other;
  ASSERT_TRUE(store.FindDevice(1u, &other));
  EXPECT_EQ(WithTimesMarked(Slurp(Module("00000001") + "/.settings")), kFreshSettings);
}

// The item first holds module 00000001 with an unsaved key. Finding 00000002 replaces both the
// name and the attributes, so saving afterwards writes to 00000002's file without that key.
TEST_F(StoreTest, FoundModuleReplacesWhatTheItemHeldBefore) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(1u);
  item.attributes.Add("LATEST_TRANSFER", "7.bird");
  store.AddDevice(2u);

  ASSERT_TRUE(store.FindDevice(2u, &item));
  EXPECT_EQ(item.name, "00000002");
  EXPECT_EQ(item.attributes["LATEST_TRANSFER"], nullptr);
  item.attributes.Add("LATEST_DOWNLOAD", "8.bird");
  item.attributes.Save(nullptr);
  const std::string saved = Slurp(Module("00000002") + "/.settings");
  EXPECT_EQ(saved.find("LATEST_TRANSFER"), std::string::npos);
  EXPECT_NE(saved.find("LATEST_DOWNLOAD=8.bird\n"), std::string::npos);

  // A search that finds nothing leaves the item as it was.
  EXPECT_FALSE(store.FindDevice(3u, &item));
  EXPECT_EQ(item.name, "00000002");
}

// The record of a download or an update: the module's attribute file as the item loaded it,
// then changed on disk (as another process would change it) before the record is written.
enum class Meanwhile { Nothing, Rewritten, Removed, ADirectory };

// One change made to the attribute file between its load and a record, and what RecordAttributes
// must return and leave on disk.
struct RecordCase {
  const char* name;
  Meanwhile meanwhile;
  const char* rewritten;  // the file's new content for Rewritten
  bool saved;
  const char* recorded;  // the file afterwards, times marked; null: left as it was
};
std::ostream& operator<<(std::ostream& out, const RecordCase& c) { return out << c.name; }

// The file's contents when AddDevice loads it.
const char* const kAtLoad = "CREATED_TIME=first\nLATEST_DOWNLOAD=1200.bird\n";

// The expected files list keys in sorted order. In the second case, CREATED_TIME=second and
// LATEST_DOWNLOAD=1234.bird from the rewrite survive, and 1100.bird is replaced by 1300.bird. The
// removed file loses LATEST_DOWNLOAD, which shows the record rereads the file rather than reusing
// what was loaded.
const RecordCase kRecordCases[] = {
    {"KeysAGetterOnlyInsertedAreNotWritten", Meanwhile::Nothing, nullptr, true,
     "CREATED_TIME=first\nLAST_TRANSFER_DATE=then\nLATEST_DOWNLOAD=1200.bird\n"
     "LATEST_TRANSFER=1300.bird\nUPDATED_TIME=<time>\n"},
    {"WhatAnotherProcessWroteKeepsItsValues", Meanwhile::Rewritten,
     "CREATED_TIME=second\nLAST_DOWNLOAD_DATE=now\nLATEST_DOWNLOAD=1234.bird\n"
     "LATEST_TRANSFER=1100.bird\n",
     true,
     "CREATED_TIME=second\nLAST_DOWNLOAD_DATE=now\nLAST_TRANSFER_DATE=then\n"
     "LATEST_DOWNLOAD=1234.bird\nLATEST_TRANSFER=1300.bird\nUPDATED_TIME=<time>\n"},
    {"AFileWithoutACreationTimeGetsOne", Meanwhile::Rewritten, "LATEST_DOWNLOAD=1234.bird\n", true,
     "CREATED_TIME=<time>\nLAST_TRANSFER_DATE=then\nLATEST_DOWNLOAD=1234.bird\n"
     "LATEST_TRANSFER=1300.bird\nUPDATED_TIME=<time>\n"},
    {"AFileRemovedIsCreatedAgain", Meanwhile::Removed, nullptr, true,
     "CREATED_TIME=<time>\nLAST_TRANSFER_DATE=then\nLATEST_TRANSFER=1300.bird\n"
     "UPDATED_TIME=<time>\n"},
    {"AFileThatCannotBeReadAgainIsLeftAlone", Meanwhile::ADirectory, nullptr, false, nullptr},
};

class StoreRecordTest : public StoreTest, public ::testing::WithParamInterface<RecordCase> {};

// The item loads kAtLoad, the file is then changed according to the case, and only after that is
// the record made.
TEST_P(StoreRecordTest, TheFileIsReadAgainJustBeforeTheKeysAreSet) {
  const RecordCase& c = GetParam();
  UpdaterStore store(base.c_str());
  ASSERT_EQ(mkdir(Module().c_str(), 0755), 0);
  const std::string settings = Module() + "/.settings";
  WriteBytes(settings, kAtLoad);
  UpdaterStoreItem item = store.AddDevice(kSerial);
  // Read but never written: the getter inserts it empty into the item's set.
  EXPECT_EQ(item.attributes.GetInt("LAST_TRANSFER_VERSION", 0), 0);

  // Each branch changes the file after the load; Nothing leaves it as loaded.
  switch (c.meanwhile) {
    case Meanwhile::Nothing:
      break;
    case Meanwhile::Rewritten:
      WriteBytes(settings, c.rewritten);
      break;
    case Meanwhile::Removed:
      ASSERT_EQ(std::remove(settings.c_str()), 0);
      break;
    case Meanwhile::ADirectory:
      ASSERT_EQ(std::remove(settings.c_str()), 0);
      ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
      break;
  }

  // Two keys are recorded in one step; the return value says whether the file was saved.
  EXPECT_EQ(
      item.RecordAttributes({{"LATEST_TRANSFER", "1300.bird"}, {"LAST_TRANSFER_DATE", "then"}}),
      c.saved);

  // When the reread fails, the only check is that the directory standing in for the file is still
  // there.
  if (c.recorded == nullptr) {
    EXPECT_TRUE(IsDirectory(settings));
    return;
  }
  EXPECT_EQ(WithTimesMarked(Slurp(settings)), c.recorded);
  // The item holds what was recorded.
  EXPECT_EQ(item.attributes.GetString("LATEST_TRANSFER", nullptr), "1300.bird");
  EXPECT_EQ(item.attributes["LAST_TRANSFER_VERSION"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Records, StoreRecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& param) {
                           return std::string(param.param.name);
                         });

// A record step waits for a lock that another process holds on the attribute file, up to the
// bound, and then fails without touching the file.
TEST_F(StoreTest, ARecordFailsWhenAnotherProcessHoldsTheLockPastTheBound) {
  // The file is written after AddDevice so its contents are known exactly. holder.held() must be
  // true before the check; otherwise the check would prove nothing.
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  const std::string settings = Module() + "/.settings";
  WriteBytes(settings, kAtLoad);
  const LockHolder holder(settings + KeyValueStore::LOCK_SUFFIX);
  ASSERT_TRUE(holder.held());
  EXPECT_FALSE(item.RecordAttributes({{"LATEST_TRANSFER", "1300.bird"}}));
  EXPECT_EQ(Slurp(settings), kAtLoad);
}

// A refusal comes at once, so a child still running after this bound is taken to be waiting on the
// lock.
constexpr int kRefusedRecordMs = 15000;  // ms the child may take; a refusal comes at once

class StoreLockFileTest : public StoreTest, public ::testing::WithParamInterface<LockFileCase> {};

// A lock file that is not a regular file, or that cannot be opened, is refused at once with a
// line naming it, by the first write of a missing attribute file and by a record step alike:
// neither writes anything, and neither is kept waiting by it. Run in a child, which is ended
// when it waits.
TEST_P(StoreLockFileTest, ALockFileThatIsNotARegularFileOrCannotBeOpenedRefusesTheRecord) {
  const LockFileCase& c = GetParam();
  // No UpdaterStore is built here, so the root and module directories are made by hand and the
  // item is constructed directly.
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Module().c_str(), 0755), 0);
  // In the unprivileged case the directories are opened to everyone, so the child can still reach
  // them after dropping root.
  if (c.unprivileged) {
    ASSERT_TRUE(OpenToEveryone({dir.path(), base, Module()}));
  }
  const std::string settings = Module() + "/.settings";
  const std::string lock = settings + KeyValueStore::LOCK_SUFFIX;
  const std::string target = dir.file("target");
  // MakeLockFile returns a reason when this kind of lock file cannot be made here; the test is
  // then skipped with that reason.
  const std::string unmade = MakeLockFile(c.kind, lock, target);
  if (!unmade.empty()) {
    GTEST_SKIP() << unmade;
  }

  // The body runs in a child with stdout piped, and it is ended if it takes longer than
  // kRefusedRecordMs.
  const RunResult run = RunInChild(
      [&] {
        // The special exit status tells the parent to skip the test rather than fail it.
        if (c.unprivileged && !DropRoot()) _exit(kCannotDropRootStatus);
        Log::SetOutput(stderr);
        // With every package bit cleared, the refusal line must still reach stderr, so it does not
        // depend on debug logging.
        Log::package_bitmask = 0;
        UpdaterStoreItem item(base.c_str(), kSerialText, STORE_ITEM_DIRECTORY);
        // Expected false: building the item must not create the missing attribute file, because
        // its first write is refused. kAtLoad is then written directly so the record step has a
        // file to reread.
        const bool created = Exists(settings);
        WriteBytes(settings, kAtLoad);
        const bool recorded = item.RecordAttributes({{"LATEST_TRANSFER", "1300.bird"}});
        printf("created %d, recorded %d\n", created, recorded);
      },
      Stdout::Pipe, kRefusedRecordMs);
  if (run.exitedWith(kCannotDropRootStatus)) {
    GTEST_SKIP() << "cannot run as another user here";
  }

  // A timeout means the child waited on the lock file instead of refusing it.
  EXPECT_FALSE(run.timedOut) << "kept waiting by the lock file";
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_EQ(run.out, "created 0, recorded 0\n");
  EXPECT_NE(run.err.find("Refused " + lock + ": " + LockFileRefusalReason(c.kind) + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Slurp(settings), kAtLoad);
  // Only these two names may remain, so neither step left another file behind.
  EXPECT_EQ(Names(Module()), (std::set<std::string>{".settings", ".settings.lock"}));
  // The lock file's link target must be as MakeLockFile made it.
  EXPECT_TRUE(LinkTargetAsMade(c.kind, target));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreLockFileTest, ::testing::ValuesIn(LockFileCases()),
                         [](const ::testing::TestParamInfo<LockFileCase>& param) {
                           return std::string(param.param.name);
                         });

// For a module that does not exist the call still returns true, and the single element already in
// the list is kept.
TEST_F(StoreTest, LocalBuildsOfAnUnknownModuleLeaveTheListAsItWas) {
  UpdaterStore store(base.c_str());
  std::vector<UpdaterStoreItem> items(1);
  EXPECT_TRUE(store.FindLocalBuilds(kSerial, items));
  EXPECT_EQ(items.size(), 1u);
}

// Entries starting with '.' are skipped, including the temporary-looking file, .hidden and
// .settings. That leaves four visible entries after the one placeholder, so five in all. Listed
// directories get no attribute file, but an existing one, as in kept, is loaded.
TEST_F(StoreTest, LocalBuildsListVisibleEntriesAndCreateNoAttributeFiles) {
  UpdaterStore store(base.c_str());
  store.AddDevice(kSerial);
  Populate(Module(), {"900.bird", "notes.txt", "subdir/", "kept/", ".900.bird.77.tmp", ".hidden/"});
  WriteBytes(Module() + "/kept/.settings", "NOTE=kept\n");

  std::vector<UpdaterStoreItem> items(1);
  const size_t logBefore = Logged().size();
  EXPECT_TRUE(store.FindLocalBuilds(kSerial, items));
  // Only the lines logged during the listing are examined.
  const std::string listingLog = Logged().substr(logBefore);

  ASSERT_EQ(items.size(), 5u);
  std::map<std::string, const UpdaterStoreItem*> byName;
  // Starting at 1 skips the placeholder element.
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i].directory, Module());
    byName[items[i].name] = &items[i];
  }
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName.count("900.bird"), 1u);
  EXPECT_EQ(byName.count("notes.txt"), 1u);
  EXPECT_EQ(byName["900.bird"]->kind, STORE_ITEM_FILE);
  EXPECT_EQ(byName["subdir"]->kind, STORE_ITEM_DIRECTORY);
  EXPECT_EQ(byName["900.bird"]->attributes["CREATED_TIME"], nullptr);
  EXPECT_EQ(byName["subdir"]->attributes["CREATED_TIME"], nullptr);
  EXPECT_EQ(byName["kept"]->attributes.GetString("NOTE", nullptr), "kept");

  EXPECT_TRUE(Names(Module() + "/subdir").empty());
  EXPECT_TRUE(Names(Module() + "/.hidden").empty());
  EXPECT_EQ(Names(Module() + "/kept"), std::set<std::string>{".settings"});
  // The log text is matched exactly as the attribute file writes it.
  EXPECT_EQ(listingLog.find("Attibutes:"), std::string::npos) << listingLog;
  EXPECT_NE(listingLog.find("_find_items([" + Module() + "/900.bird], 0, 1)\n"), std::string::npos)
      << listingLog;
}

// An empty directory or an empty name gives an invalid item with no attribute path and nothing
// logged.
TEST_F(StoreTest, ItemWithoutDirectoryOrNameLoadsNothing) {
  for (const auto& parts :
       {std::make_pair("", ""), std::make_pair("", "1234ABCD"), std::make_pair("dir", "")}) {
    UpdaterStoreItem item(parts.first, parts.second, STORE_ITEM_DIRECTORY);
    EXPECT_FALSE(item.IsValid());
    EXPECT_EQ(item.attributes.Path(), "") << parts.first << "|" << parts.second;
  }
  EXPECT_EQ(Logged(), "");
}

// Only whole-name matches count: "1900.bird" and "900.bird.old" do not make "900.bird" exist, and
// "900" is not a match either. .settings counts like any other file. An empty name, a null name,
// or a default item all answer false.
TEST_F(StoreTest, FileExistsNeedsTheWholeName) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  Populate(Module(), {"1900.bird", "900.bird.old"});

  EXPECT_FALSE(item.FileExists("900.bird"));
  Populate(Module(), {"900.bird"});
  EXPECT_TRUE(item.FileExists("900.bird"));
  EXPECT_TRUE(item.FileExists(".settings"));
  EXPECT_FALSE(item.FileExists("900"));
  EXPECT_FALSE(item.FileExists(""));
  EXPECT_FALSE(item.FileExists(nullptr));
  EXPECT_FALSE(UpdaterStoreItem().FileExists("900.bird"));
}

// A second write replaces the first file's contents. A zero-length write still creates an empty
// file. The final listing shows that no other file was left beside the lock and the attribute
// file.
TEST_F(StoreTest, WrittenFileHoldsTheBytesAndReplacesAnOlderOne) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  const std::string bytes("\x00\x01\xFFpayload", 10);

  EXPECT_EQ(item.WriteFile("900.bird", reinterpret_cast<const unsigned char*>("old content"), 11),
            aErrNone);
  EXPECT_EQ(item.WriteFile("900.bird", reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()),
            aErrNone);
  EXPECT_EQ(Slurp(Module() + "/900.bird"), bytes);

  EXPECT_EQ(item.WriteFile("empty.bird", reinterpret_cast<const unsigned char*>(""), 0), aErrNone);
  EXPECT_TRUE(Exists(Module() + "/empty.bird"));
  EXPECT_EQ(Slurp(Module() + "/empty.bird"), "");
  EXPECT_EQ(Names(Module()),
            (std::set<std::string>{".settings", ".settings.lock", "900.bird", "empty.bird"}));
}

// "ABCDEF01" is a plain file in the root, so FindDevice yields an item of kind STORE_ITEM_FILE.
TEST_F(StoreTest, WriteThatCannotStartGivesItsCodeAndCreatesNothing) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  WriteBytes(Module("ABCDEF01"), "a file in the root");
  UpdaterStoreItem fileItem;
  ASSERT_TRUE(store.FindDevice("ABCDEF01", &fileItem));
  ASSERT_EQ(fileItem.kind, STORE_ITEM_FILE);
  const auto* data = reinterpret_cast<const unsigned char*>("x");

  struct Refusal {
    const char* what;
    aErr expected;
    aErr got;
  };
  // Every call runs while the array is being built, before any check is made. Missing data or an
  // unusable item gives aErrNotFound; a name that is empty, null, or holds a path gives aErrParam.
  const Refusal refusals[] = {
      {"null data", aErrNotFound, item.WriteFile("900.bird", nullptr, 1)},
      {"item without a directory", aErrNotFound, UpdaterStoreItem().WriteFile("900.bird", data, 1)},
      {"item that is a file", aErrNotFound, fileItem.WriteFile("900.bird", data, 1)},
      {"empty name", aErrParam, item.WriteFile("", data, 1)},
      {"null name", aErrParam, item.WriteFile(nullptr, data, 1)},
      {"parent directory", aErrParam, item.WriteFile("..", data, 1)},
      {"path outside", aErrParam, item.WriteFile("../../escape.bird", data, 1)},
      {"path inside", aErrParam, item.WriteFile("sub/900.bird", data, 1)},
  };
  for (const Refusal& refusal : refusals) EXPECT_EQ(refusal.got, refusal.expected) << refusal.what;

  // No refused write created anything in the module or beside the root, and the plain file in the
  // root is unchanged.
  EXPECT_EQ(Names(Module()), (std::set<std::string>{".settings", ".settings.lock"}));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"updater"});
  EXPECT_EQ(Slurp(Module("ABCDEF01")), "a file in the root");
}

TEST_F(StoreTest, ShortWriteIsReportedAndTheOlderFileStaysWhole) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  const std::string old = "the build stored before";
  WriteBytes(Module() + "/900.bird", old);
  const std::string bytes(4096, 'n');

  aErr result = aErrNone;
  {
    FileSizeLimit limit(kTinyFileLimit);
    ASSERT_TRUE(limit.set());
    result = item.WriteFile("900.bird", reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
  }
  // 4096 bytes exceed kTinyFileLimit, so the write reports aErrIO. The older file's contents
  // survive whole, and no partial file is left behind.
  EXPECT_EQ(result, aErrIO);
  EXPECT_EQ(Slurp(Module() + "/900.bird"), old);
  EXPECT_EQ(Names(Module()), (std::set<std::string>{".settings", ".settings.lock", "900.bird"}));
}

TEST_F(StoreTest, StoredFirmwareFileReadsBack) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  const std::string bird = MinimalBirdFile();
  ASSERT_EQ(
      item.WriteFile("900.bird", reinterpret_cast<const unsigned char*>(bird.data()), bird.size()),
      aErrNone);

  // The path is the module directory joined with the name. blockCount, the address and the length
  // all match the fields built by MinimalBirdFile.
  BirdFile file = item.ReadBirdFile("900.bird");
  EXPECT_EQ(file.path, Module() + "/900.bird");
  EXPECT_EQ(file.blockCount, 1u);
  std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 1u);
  EXPECT_EQ(firmware[0].address, 0x1000u);
  EXPECT_EQ(firmware[0].length, 8u);
}

// Opening a FIFO for reading blocks until a writer appears. The read must instead refuse it as not
// a regular file, log the refusal, and throw.
TEST_F(StoreTest, AFifoStoredAsABuildIsRefusedWithoutWaiting) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  const std::string fifo = Module() + "/900.bird";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(ThrownText([&] { item.ReadBirdFile("900.bird"); }), "Invalid bird " + fifo);
  EXPECT_NE(Logged().find("Refused " + fifo + ": not a regular file\n"), std::string::npos)
      << Logged();
}

// The module name is a link to relocated, and 900.bird inside it is a link to a file in outside.
// After the write, the module link remains and 900.bird is a regular file holding "new", while the
// linked file keeps its old text.
TEST_F(StoreTest, LinkedFilesAreReplacedAndLinkedModuleDirectoriesFollowed) {
  TempDir relocated;
  TempDir outside;
  UpdaterStore store(base.c_str());
  ASSERT_EQ(symlink(relocated.path().c_str(), Module().c_str()), 0);
  WriteBytes(outside.file("elsewhere"), "not the store's");
  ASSERT_EQ(symlink(outside.file("elsewhere").c_str(), relocated.file("900.bird").c_str()), 0);

  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice(kSerial, &item));
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  ASSERT_EQ(item.WriteFile("900.bird", reinterpret_cast<const unsigned char*>("new"), 3), aErrNone);

  struct stat info;
  ASSERT_EQ(lstat(Module().c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(lstat(relocated.file("900.bird").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(Slurp(relocated.file("900.bird")), "new");
  EXPECT_EQ(Slurp(outside.file("elsewhere")), "not the store's");
  EXPECT_EQ(Names(relocated.path()),
            (std::set<std::string>{".settings", ".settings.lock", "900.bird"}));
}

// A missing file and one without the header both give "Invalid bird" with the path. A file holding
// only the six header bytes passes that check and fails when its data is loaded.
TEST_F(StoreTest, FirmwareFileThatIsNotBirdThrows) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem item = store.AddDevice(kSerial);
  WriteBytes(Module() + "/text.bird", "not a firmware file");
  WriteBytes(Module() + "/header.bird", std::string("bird\x01\x01", 6));

  EXPECT_EQ(ThrownText([&] { item.ReadBirdFile("missing.bird"); }),
            "Invalid bird " + Module() + "/missing.bird");
  EXPECT_EQ(ThrownText([&] { item.ReadBirdFile("text.bird"); }),
            "Invalid bird " + Module() + "/text.bird");
  EXPECT_EQ(ThrownText([&] { item.ReadBirdFile("header.bird"); }), "Failed to load bird data");
}

}  // namespace
