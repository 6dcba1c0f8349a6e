// The attribute file: reading, writing in one step, the changed flag, typed access and the
// refusal of entries that would not read back as written.
#include "KeyValueStore.h"
#include "Log.h"
#include "store_test_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The C library's own rendering of a moment, without its line end.
std::string CTimeText(time_t moment) {
  // ctime_r fills at most 26 bytes: 24 characters of text, a line feed and the terminating null.
  // Cutting at the line feed leaves the 24-character form that the settings file stores.
  char text[32];
  ctime_r(&moment, text);
  return std::string(text, strcspn(text, "\n"));
}

// What a clean set writes: its entries in key order and nothing else.
std::string SavedCopy(KeyValueStore& set, const std::string& path) {
  // The set must be clean here. A clean save writes only the entries with no update stamp, so the
  // copy shows exactly what was read.
  EXPECT_FALSE(set.IsDirty());
  set.Save(path.c_str());
  return Slurp(path);
}

// Every test runs with the attribute log captured and the log reset afterwards.
class AttributeFileTest : public ::testing::Test {
 protected:
  std::string Logged() { return log.Logged(); }
  std::string File(const std::string& name) const { return dir.file(name); }

  TempDir dir;
  // Captures only the attribute log channel. Each test compares the text it logs, and the log is
  // reset when the fixture is torn down.
  LogCapture log{DEBUG_Attributes};
};

TEST_F(AttributeFileTest, LoadOfMissingFileCreatesItWithCreationAndUpdateTimes) {
  const std::string path = File(".settings");
  const time_t before = time(nullptr);
  // The file is missing, so the constructor creates it. It writes a creation time and an update
  // time and leaves no change pending.
  KeyValueStore set(path.c_str());
  const time_t after = time(nullptr);

  const std::string content = Slurp(path);
  ASSERT_EQ(WithTimesMarked(content), "CREATED_TIME=<time>\nUPDATED_TIME=<time>\n") << content;
  // The value is 24 characters long, which is the length of ctime text without its line feed.
  const std::string created = content.substr(strlen("CREATED_TIME="), 24);
  // The clock can tick between the two reads. So the stamp may match the time either before or
  // after the constructor, and counting it in a set accepts exactly one of them.
  const std::set<std::string> moments = {CTimeText(before), CTimeText(after)};
  EXPECT_EQ(moments.count(created), 1u) << created;

  ASSERT_NE(set["CREATED_TIME"], nullptr);
  ASSERT_NE(set["UPDATED_TIME"], nullptr);
  EXPECT_EQ(set.GetString("CREATED_TIME", nullptr), created);
  EXPECT_FALSE(set.IsDirty());
  EXPECT_EQ(set.Path(), path);
  // No temporary file is left; the lock file stays.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".settings", ".settings.lock"}));
  // The (2) is ENOENT. The first open fails because the file is missing, and only then is the file
  // created.
  EXPECT_EQ(Logged(), "Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n");
}

// While another process holds the file's lock, a save and the creation of a missing file wait
// for it up to the bound, then fail as a save that cannot write does: the file stays as it was
// (or missing) and a changed set stays changed. Once the lock is free, the save goes through.
TEST_F(AttributeFileTest, WritesWaitForALockAnotherProcessHoldsAndFailPastTheBound) {
  struct Case {
    const char* what;
    bool existing;
  };
  // Each case gets its own directory, so the lock file and the log of one case cannot affect the
  // other.
  const Case cases[] = {{"a save", true}, {"a missing file's creation", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    const std::string path = place.file(".settings");
    const std::string lock = path + KeyValueStore::LOCK_SUFFIX;
    if (c.existing) WriteBytes(path, "A=1\n");
    KeyValueStore set;
    {
      // Holds the file's lock for the rest of this block. Once the block ends the lock is
      // released, and the save after it is expected to succeed.
      const LockHolder holder(lock);
      ASSERT_TRUE(holder.held());
      // Searches of the log start at this offset, so a message from the earlier case cannot
      // satisfy this one.
      const size_t logBefore = Logged().size();
      const auto start = std::chrono::steady_clock::now();
      if (c.existing) {
        set.Load(path.c_str());
        ASSERT_TRUE(set.Add("B", "2"));
        set.Save(nullptr);
        EXPECT_TRUE(set.IsDirty());
        EXPECT_EQ(Slurp(path), "A=1\n");
      } else {
        set.Load(path.c_str());
        // While the lock is held, creating the file fails: only the lock file exists. The creation
        // time still sits in memory.
        EXPECT_EQ(Names(place.path()), std::set<std::string>{".settings.lock"});
        EXPECT_NE(set["CREATED_TIME"], nullptr);
      }
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      // Waited for the lock, not refused at once (the slack covers two clocks' rounding).
      constexpr long long kClockSlackMs = 50;
      // The elapsed time must come close to LOCK_WAIT_MS. A refusal that came at once would fall
      // far below it.
      EXPECT_GE(waited.count(),
                static_cast<long long>(KeyValueStore::LOCK_WAIT_MS) - kClockSlackMs);
      const std::string held = "Attibutes: Error - lock file held elsewhere for " +
                               std::to_string(KeyValueStore::LOCK_WAIT_MS) + " ms: '" + lock +
                               "'\n";
      EXPECT_NE(Logged().find(held, logBefore), std::string::npos) << Logged();
    }
    // The lock is free now. Adding B makes the set changed, so the save writes the file and clears
    // the flag, in both cases.
    ASSERT_TRUE(set.Add("B", "2"));
    set.Save(nullptr);
    EXPECT_FALSE(set.IsDirty());
    EXPECT_NE(Slurp(path).find("B=2\n"), std::string::npos) << Slurp(path);
  }
}

// Both opens fail with ENOENT: first the read, then the attempt to create. The missing directory
// is never created, so the times exist only in memory.
TEST_F(AttributeFileTest, LoadOfMissingFileInMissingDirectoryKeepsTimesInMemoryOnly) {
  const std::string path = File("absent/.settings");
  KeyValueStore set(path.c_str());

  EXPECT_NE(set["CREATED_TIME"], nullptr);
  EXPECT_NE(set["UPDATED_TIME"], nullptr);
  EXPECT_FALSE(set.IsDirty());
  EXPECT_FALSE(IsDirectory(File("absent")));
  EXPECT_EQ(Logged(), "Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n" +
                          "Attibutes: Error - cannot open attributes file for writting: '" + path +
                          "' (2)\n");
}

// Here the path lies under a regular file, so the open fails with ENOTDIR rather than "missing".
// No creation time is made and the file is not recreated.
TEST_F(AttributeFileTest, UnreadablePathIsNotRecreated) {
  // Under a regular file: the open fails with something other than "missing".
  WriteBytes(File("plain"), "x");
  const std::string path = File("plain/.settings");
  KeyValueStore set(path.c_str());

  EXPECT_EQ(set["CREATED_TIME"], nullptr);
  EXPECT_EQ(Slurp(File("plain")), "x");
  EXPECT_EQ(Logged(), "Attibutes: Error - cannot open attributes file: '" + path + "' (" +
                          std::to_string(ENOTDIR) + ")\n");
}

TEST_F(AttributeFileTest, FileWithoutReadPermissionIsNeitherRecreatedNorOverwritten) {
  // Root can read a file even without read permission, so the open would succeed and the test
  // would check nothing.
  if (geteuid() == 0)
    GTEST_SKIP() << "running as root, where a file without read permission can still be read";
  const std::string path = File(".settings");
  WriteBytes(path, "LATEST_DOWNLOAD=900.bird\n");
  // Mode 0200 makes the file write-only. The read fails for a reason other than absence.
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);

  KeyValueStore set(path.c_str());
  EXPECT_EQ(set["CREATED_TIME"], nullptr);
  set.Add("LATEST_TRANSFER", "901.bird");
  set.Save(nullptr);

  // The save is refused because the file could not be read. The set stays changed and the file
  // keeps its old contents.
  EXPECT_TRUE(set.IsDirty());
  // Read permission is restored first, so that Slurp can check the file.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(Slurp(path), "LATEST_DOWNLOAD=900.bird\n");
}

TEST_F(AttributeFileTest, FileThatFailsToReadIsNotReplaced) {
  // A directory is not a regular file: it is refused when it is opened.
  const std::string path = File(".settings");
  // The expected names show that not even a lock file is made for a path that is a directory.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  WriteBytes(path + "/kept", "data");

  KeyValueStore set(path.c_str());
  set.Add("LATEST_TRANSFER", "901.bird");
  set.Save(nullptr);

  EXPECT_TRUE(set.IsDirty());
  EXPECT_EQ(Slurp(path + "/kept"), "data");
  // EINVAL is the code that opening a directory as the attributes file is expected to log.
  EXPECT_NE(Logged().find("Attibutes: Error - cannot open attributes file: '" + path + "' (" +
                          std::to_string(EINVAL) + ")\n"),
            std::string::npos)
      << Logged();
  EXPECT_NE(
      Logged().find("Attibutes: Error - not replacing attributes file that could not be read: '" +
                    path + "'"),
      std::string::npos);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{".settings"});
}

struct ReadCase {
  const char* name;
  std::string content;  // the file as read
  std::string entries;  // what the clean set then writes
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// 3000 characters is well beyond the 2047 that the reader's buffer holds.
const std::string kLongValue(3000, 'x');
// The reader's buffer holds 2047 characters: a line of 2046 and its line end fits, one more does
// not.
const std::string kLineThatFits = "F=" + std::string(2044, 'f') + "\n";
// This makes a 2048-character line, one more than the buffer holds: G=, 2045 g's and a line end.
// The line that fits is 2047 characters: F=, 2044 f's and a line end.
const std::string kLineOneTooLong = "G=" + std::string(2045, 'g') + "\n";

// Each case gives raw file text and then the entries a clean set writes back. Keys come out sorted
// byte by byte, so B comes before a and b. Skipped lines leave no trace and log nothing.
const std::vector<ReadCase> kReadCases = {
    {"WhiteSpaceAroundKeyAndValueAndCrLf", "  KEY  =  some value  \r\n", "KEY=some value\n"},
    {"TabsAreWhiteSpace", "\tKEY\t=\tv\t\n", "KEY=v\n"},
    {"OnlyTheFirstEqualsSignSeparates", "K=a=b\n", "K=a=b\n"},
    {"EmptyValue", "KEY=\n", "KEY=\n"},
    {"CommentLineIsSkipped", "#C=1\nA=2\n", "A=2\n"},
    {"HashAfterWhiteSpaceBeginsAKey", " #C=1\n", "#C=1\n"},
    {"ThreeCharacterLineIsRead", "A=\n", "A=\n"},
    {"TwoCharacterLineIsSkipped", "A\nB=1\n", "B=1\n"},
    {"LaterLineWins", "K=1\nK=2\n", "K=2\n"},
    {"LineWithoutEqualsSignIsSkipped", "NOEQUALS\nB=1\n", "B=1\n"},
    {"LineWithEmptyKeyIsSkipped", "  = v\nB=1\n", "B=1\n"},
    {"LastLineWithoutLineEnd", "A=1\nlast=line", "A=1\nlast=line\n"},
    {"WrittenInKeyOrder", "b=2\nB=1\na=3\n", "B=1\na=3\nb=2\n"},
    {"OverlongLineIsSkippedAndReadingGoesOn", "A=1\nB=" + kLongValue + "\nC=3\n", "A=1\nC=3\n"},
    {"OverlongLastLineWithoutLineEndIsSkipped", "A=1\nB=" + kLongValue, "A=1\n"},
    {"LongestLineThatFitsIsRead", kLineThatFits + "Z=1\n", kLineThatFits + "Z=1\n"},
    {"LineOneCharacterTooLongIsSkipped", kLineOneTooLong + "Z=1\n", "Z=1\n"},
    {"EmptyFile", "", ""},
};

class AttributeReadTest : public AttributeFileTest,
                          public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AttributeReadTest, LinesGiveTheseEntries) {
  WriteBytes(File("in"), GetParam().content);
  KeyValueStore set(File("in").c_str());
  // None of these inputs should log anything, not even a line that was skipped or too long.
  EXPECT_EQ(SavedCopy(set, File("out")), GetParam().entries);
  EXPECT_EQ(Logged(), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, AttributeReadTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& param) {
                           return std::string(param.param.name);
                         });

// Load merges into the current entries rather than replacing them. The later file wins for shared
// keys, and the path moves to that file.
TEST_F(AttributeFileTest, LoadAddsToWhatIsInMemory) {
  WriteBytes(File("a"), "A=1\nSHARED=from a\n");
  WriteBytes(File("b"), "B=2\nSHARED=from b\n");
  KeyValueStore set(File("a").c_str());
  set.Load(File("b").c_str());
  EXPECT_EQ(set.Path(), File("b"));
  EXPECT_EQ(SavedCopy(set, File("out")), "A=1\nB=2\nSHARED=from b\n");
}

struct NumberCase {
  const char* value;
  int asInt;
  unsigned int asHex;
  bool asBool;
  double asDouble;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

// Worked examples. GetHex reads hex and keeps the low 32 bits: 0x123456789 gives 0x23456789, and
// -42 is read as -0x42, which gives 0xFFFFFFBE. GetInt clamps to INT_MAX or INT_MIN and stops at
// x. GetBOOL follows the int value, so "true" gives false. GetDouble also reads a 0x prefix.
const std::vector<NumberCase> kNumberCases = {
    {"123.bird", 123, 0x123, true, 123.0},
    {"abc", 0, 0xABC, false, 0.0},
    {"true", 0, 0, false, 0.0},
    {"1", 1, 1, true, 1.0},
    {"0x0000ABCD", 0, 0xABCD, false, 43981.0},
    {"ABCD", 0, 0xABCD, false, 0.0},
    {"  -42", -42, 0xFFFFFFBE, true, -42.0},
    {"1.5", 1, 1, true, 1.5},
    {"99999999999", INT_MAX, 0x99999999, true, 99999999999.0},
    {"-99999999999", INT_MIN, 0x66666667, true, -99999999999.0},
    {"0x123456789", 0, 0x23456789, false, static_cast<double>(0x123456789)},
};

class AttributeNumberTest : public AttributeFileTest,
                            public ::testing::WithParamInterface<NumberCase> {};

TEST_P(AttributeNumberTest, ValueConvertsToTheseNumbers) {
  KeyValueStore set;
  // The set is empty and has no path, so only the conversions are under test.
  ASSERT_TRUE(set.Add("K", GetParam().value));
  EXPECT_EQ(set.GetInt("K", 5), GetParam().asInt);
  EXPECT_EQ(set.GetHex("K", 5), GetParam().asHex);
  EXPECT_EQ(set.GetBOOL("K", true), GetParam().asBool);
  EXPECT_DOUBLE_EQ(set.GetDouble("K", 5.0), GetParam().asDouble);
}

INSTANTIATE_TEST_SUITE_P(Values, AttributeNumberTest, ::testing::ValuesIn(kNumberCases));

// Asking for a missing number inserts an empty entry without marking the set changed. Every number
// getter then treats the empty value as absent.
TEST_F(AttributeFileTest, NumberGetterInsertsMissingKeyEmptyWithoutChangingTheSet) {
  WriteBytes(File("in"), "A=1\n");
  KeyValueStore set(File("in").c_str());

  EXPECT_EQ(set.GetInt("MISSING", 5), 5);
  EXPECT_FALSE(set.IsDirty());
  ASSERT_NE(set["MISSING"], nullptr);
  EXPECT_STREQ(set["MISSING"], "");
  // An empty value keeps giving the default, to every number getter.
  EXPECT_EQ(set.GetInt("MISSING", 9), 9);
  EXPECT_EQ(set.GetHex("MISSING", 0xAB), 0xABu);
  EXPECT_TRUE(set.GetBOOL("MISSING", true));
  EXPECT_DOUBLE_EQ(set.GetDouble("MISSING", 2.5), 2.5);
  // MISSING= appears even though the set is clean, because the inserted entry stays in memory and
  // is written by a clean save.
  EXPECT_EQ(SavedCopy(set, File("out")), "A=1\nMISSING=\n");
}

// Text getters return the fallback, or empty text for a null fallback. They never create the key,
// so a later save does not write it.
TEST_F(AttributeFileTest, TextGettersNeverInsert) {
  KeyValueStore set;
  set.Add("EMPTY", "");
  EXPECT_EQ(set.GetString("MISSING", "fallback"), "fallback");
  EXPECT_EQ(set.GetString("MISSING", nullptr), "");
  EXPECT_EQ(set.GetString("EMPTY", "fallback"), "");
  EXPECT_EQ(set["MISSING"], nullptr);
  EXPECT_EQ(set[nullptr], nullptr);
  set.Save(File("out").c_str());
  EXPECT_EQ(Slurp(File("out")).find("MISSING"), std::string::npos);
}

// Each setter stores text. Hex is zero-padded to eight digits after 0x, and a double uses %f, so
// it has six decimals.
TEST_F(AttributeFileTest, SettersStoreTheirValuesAsText) {
  KeyValueStore set;
  std::string text = "from a string";
  EXPECT_TRUE(set.Add("INT", 7));
  EXPECT_TRUE(set.Add("NEGATIVE", -3));
  EXPECT_TRUE(set.AddHex("HEX", 0xABCD));
  EXPECT_TRUE(set.Add("DOUBLE", 1.5));
  EXPECT_TRUE(set.Add("STRING", text));
  EXPECT_TRUE(set.Add("TEMPORARY", std::string("900") + ".bird"));
  EXPECT_STREQ(set["INT"], "7");
  EXPECT_STREQ(set["NEGATIVE"], "-3");
  EXPECT_STREQ(set["HEX"], "0x0000ABCD");
  EXPECT_STREQ(set["DOUBLE"], "1.500000");
  EXPECT_STREQ(set["STRING"], "from a string");
  EXPECT_STREQ(set["TEMPORARY"], "900.bird");
}

// The %f text of 1e60 is longer than 63 characters. The equality check therefore covers a value at
// least that long.
TEST_F(AttributeFileTest, HugeDoubleIsStoredWhole) {
  KeyValueStore set;
  set.Add("BIG", 1e60);
  char expected[128];
  snprintf(expected, sizeof expected, "%f", 1e60);
  EXPECT_STREQ(set["BIG"], expected);
  EXPECT_GT(strlen(expected), 63u);
}

// The changed flag follows the set's content. It is not set by every call.
TEST_F(AttributeFileTest, ChangedFlagFollowsWhatTheSetHolds) {
  WriteBytes(File("in"), "A=1\n");
  KeyValueStore set(File("in").c_str());
  EXPECT_FALSE(set.IsDirty());

  // Storing the same text leaves the set clean. A clean save rewrites the file without stamping
  // UPDATED_TIME.
  set.Add("A", "1");  // the text already there
  EXPECT_FALSE(set.IsDirty());
  set.Save(nullptr);
  EXPECT_EQ(Slurp(File("in")), "A=1\n");  // rewritten without an update stamp

  set.Add("A", "2");
  EXPECT_TRUE(set.IsDirty());
  set.Save(nullptr);
  EXPECT_FALSE(set.IsDirty());
  EXPECT_EQ(WithTimesMarked(Slurp(File("in"))), "A=2\nUPDATED_TIME=<time>\n");

  KeyValueStore empty;
  // Adding an empty set changes nothing. Adding a set with entries marks the set changed even when
  // every value is equal.
  set.Add(empty);
  EXPECT_FALSE(set.IsDirty());
  KeyValueStore other;
  other.Add("A", "2");  // equal value still counts as copied
  set.Add(other);
  EXPECT_TRUE(set.IsDirty());

  set.Save(nullptr);
  // Clear empties the set and marks it changed, but keeps the path for the next save.
  set.Clear();
  EXPECT_TRUE(set.IsDirty());
  EXPECT_EQ(set["A"], nullptr);
  EXPECT_EQ(set.Path(), File("in"));
}

// Entries from the other set replace equal keys. Keys found only in this set stay as they were.
TEST_F(AttributeFileTest, AddOfAnotherSetReplacesEqualKeys) {
  KeyValueStore set;
  set.Add("A", "mine");
  set.Add("B", "mine");
  KeyValueStore other;
  other.Add("B", "theirs");
  other.Add("C", "theirs");
  EXPECT_TRUE(set.Add(other));
  EXPECT_STREQ(set["A"], "mine");
  EXPECT_STREQ(set["B"], "theirs");
  EXPECT_STREQ(set["C"], "theirs");
}

struct RefusedEntry {
  const char* name;
  const char* key;
  const char* value;
};

void PrintTo(const RefusedEntry& c, std::ostream* os) { *os << c.name; }

// Each entry would not read back as written. A line feed or carriage return would split the line
// or end it early, and an equals sign would move the split. Surrounding white space is trimmed on
// read, a leading # makes a comment, and an empty key is skipped.
const std::vector<RefusedEntry> kRefusedEntries = {
    {"ValueWithLineFeed", "LATEST_TRANSFER", "900.bird\nLATEST_DOWNLOAD=1.bird"},
    {"ValueWithCarriageReturn", "LATEST_TRANSFER", "900.bird\r"},
    {"NullValue", "LATEST_TRANSFER", nullptr},
    {"KeyWithLineFeed", "A\nLATEST_DOWNLOAD", "1.bird"},
    {"KeyWithCarriageReturn", "A\r", "1"},
    {"KeyWithEqualsSign", "LATEST_DOWNLOAD=1.bird\nX", "1"},
    {"KeyWithEqualsSignOnly", "A=B", "1"},
    {"EmptyKey", "", "1"},
    {"KeyBeginningWithWhiteSpace", " A", "1"},
    {"KeyEndingWithWhiteSpace", "A\t", "1"},
    {"KeyReadAsComment", "#A", "1"},
    {"NullKey", nullptr, "1"},
};

class AttributeRefusalTest : public AttributeFileTest,
                             public ::testing::WithParamInterface<RefusedEntry> {};

TEST_P(AttributeRefusalTest, EntryThatWouldNotReadBackIsRefused) {
  WriteBytes(File("in"), "LATEST_DOWNLOAD=900.bird\n");
  KeyValueStore set(File("in").c_str());

  // Both the const char* overload and the std::string overload must refuse. Refusing leaves the
  // set clean and logs an error.
  EXPECT_FALSE(set.Add(GetParam().key, GetParam().value));
  EXPECT_FALSE(set.IsDirty());
  if (GetParam().value) {
    EXPECT_FALSE(set.Add(GetParam().key, std::string(GetParam().value)));
    EXPECT_FALSE(set.IsDirty());
  }
  // The set is still clean, so the save rewrites the file unchanged and without a stamp.
  set.Save(nullptr);
  EXPECT_EQ(Slurp(File("in")), "LATEST_DOWNLOAD=900.bird\n");
  EXPECT_NE(Logged().find("Attibutes: Error - refused"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Entries, AttributeRefusalTest, ::testing::ValuesIn(kRefusedEntries),
                         [](const ::testing::TestParamInfo<RefusedEntry>& param) {
                           return std::string(param.param.name);
                         });

// Number setters refuse the same keys that text setters refuse. Number getters return the default
// for such a key without inserting it, so the saved file is empty.
TEST_F(AttributeFileTest, RefusedKeysAreNeitherSetByNumberSettersNorInsertedByGetters) {
  KeyValueStore set;
  EXPECT_FALSE(set.Add("A\nB", 7));
  EXPECT_FALSE(set.Add("A=B", 1.5));
  EXPECT_FALSE(set.AddHex("", 1));
  EXPECT_EQ(set.GetInt("A\nB", 5), 5);
  EXPECT_EQ(set.GetHex(nullptr, 6), 6u);
  EXPECT_FALSE(set.IsDirty());
  set.Save(File("out").c_str());
  EXPECT_EQ(Slurp(File("out")), "");
}

TEST_F(AttributeFileTest, SaveWithoutAnyPathWritesTheDefaultFileInTheWorkingDirectory) {
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The default file name is relative, so the test moves into the temporary directory. It moves
  // back before any expectation can end the test.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  KeyValueStore set;
  set.Add("A", "1");
  set.Save(nullptr);
  const std::string content = Slurp(File(".settings"));
  ASSERT_EQ(chdir(previous), 0);

  EXPECT_EQ(WithTimesMarked(content), "A=1\nUPDATED_TIME=<time>\n");
  EXPECT_EQ(set.Path(), ".settings");
  EXPECT_EQ(Logged(), "Attibutes: no filename given for attributes, using default:[.settings]\n");
}

// A failed save still records the path. After the directory exists, Save(nullptr) writes there and
// clears the changed flag.
TEST_F(AttributeFileTest, SaveThatCannotCreateItsFileKeepsTheSetChanged) {
  KeyValueStore set;
  set.Add("A", "1");
  const std::string path = File("absent/.settings");
  set.Save(path.c_str());
  EXPECT_TRUE(set.IsDirty());
  EXPECT_EQ(set.Path(), path);
  EXPECT_EQ(Logged(),
            "Attibutes: Error - cannot open attributes file for writting: '" + path + "' (2)\n");

  ASSERT_EQ(mkdir(File("absent").c_str(), 0755), 0);
  set.Save(nullptr);
  EXPECT_FALSE(set.IsDirty());
  EXPECT_NE(Slurp(path).find("A=1\nUPDATED_TIME="), std::string::npos);
}

TEST_F(AttributeFileTest, SaveIntoReadOnlyDirectoryKeepsTheOldFile) {
  // Root can write into a read-only directory, so the save would succeed and the test would check
  // nothing.
  if (geteuid() == 0)
    GTEST_SKIP()
        << "running as root, where a directory without write permission can still be written";
  const std::string path = File("module/.settings");
  ASSERT_EQ(mkdir(File("module").c_str(), 0755), 0);
  WriteBytes(path, "A=1\n");
  KeyValueStore set(path.c_str());
  set.Add("A", "2");
  // The directory is read-only only around the save. Its mode is restored so the temporary
  // directory can be removed.
  ASSERT_EQ(chmod(File("module").c_str(), 0555), 0);
  set.Save(nullptr);
  ASSERT_EQ(chmod(File("module").c_str(), 0755), 0);

  EXPECT_TRUE(set.IsDirty());
  EXPECT_EQ(Slurp(path), "A=1\n");
}

TEST_F(AttributeFileTest, SaveThatFailsToWriteKeepsTheOldFileWholeAndTheSetChanged) {
  const std::string path = File(".settings");
  const std::string old = "CREATED_TIME=Mon Jan  1 00:00:00 2024\nLATEST_DOWNLOAD=900.bird\n";
  WriteBytes(path, old);
  KeyValueStore set(path.c_str());
  set.Add("LATEST_TRANSFER", "901.bird");
  {
    // A small file-size limit makes the write fail with EFBIG in the middle of the save.
    FileSizeLimit limit(kTinyFileLimit);
    ASSERT_TRUE(limit.set());
    set.Save(nullptr);
  }
  EXPECT_TRUE(set.IsDirty());
  // The old file is intact and no partial or temporary file remains; only the file and its lock
  // are present.
  EXPECT_EQ(Slurp(path), old);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".settings", ".settings.lock"}));
  EXPECT_NE(Logged().find("Attibutes: Error - cannot write attributes file: '" + path + "' (" +
                          std::to_string(EFBIG) + ")\n"),
            std::string::npos)
      << Logged();

  // Still changed, so the next save that succeeds writes everything, stamped.
  set.Save(nullptr);
  EXPECT_FALSE(set.IsDirty());
  EXPECT_NE(Slurp(path).find("LATEST_TRANSFER=901.bird\nUPDATED_TIME="), std::string::npos);
}

TEST_F(AttributeFileTest, SaveKeepsTheFilePermissions) {
  const std::string path = File(".settings");
  WriteBytes(path, "A=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  KeyValueStore set(path.c_str());
  set.Add("A", "2");
  set.Save(nullptr);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The save keeps the old mode, 0640.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The save puts a regular file where the link was. The file the link pointed to keeps its old
// text.
TEST_F(AttributeFileTest, SaveOverASymbolicLinkReplacesTheLinkAndLeavesItsTarget) {
  TempDir outside;
  const std::string real = outside.file("elsewhere");
  const std::string link = File(".settings");
  WriteBytes(real, "A=1\n");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  KeyValueStore set(link.c_str());
  EXPECT_STREQ(set["A"], "1");  // read through the link
  set.Add("A", "2");
  set.Save(nullptr);

  struct stat info;
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_NE(Slurp(link).find("A=2\n"), std::string::npos);
  EXPECT_EQ(Slurp(real), "A=1\n");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".settings", ".settings.lock"}));
}

// A FIFO is refused as "not a regular file" before anything is read. The open does not block
// waiting for a writer, and the FIFO stays in place.
TEST_F(AttributeFileTest, AFifoIsRefusedWithoutWaitingAndNeverReplaced) {
  const std::string path = File(".settings");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  KeyValueStore set(path.c_str());
  EXPECT_EQ(set["CREATED_TIME"], nullptr);
  set.Add("LATEST_DOWNLOAD", "900.bird");
  set.Save(nullptr);

  EXPECT_TRUE(set.IsDirty());
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_NE(Logged().find("Refused " + path + ": not a regular file\n"), std::string::npos)
      << Logged();
}

// A copy has its own entries and path, and changing it leaves the original clean.
TEST_F(AttributeFileTest, CopiesAreIndependentAndDestructionDoesNotSave) {
  WriteBytes(File("a"), "A=1\n");
  KeyValueStore original(File("a").c_str());
  KeyValueStore copy = original;
  copy.Add("A", "changed");
  EXPECT_STREQ(original["A"], "1");
  EXPECT_FALSE(original.IsDirty());
  copy.Save(File("b").c_str());
  EXPECT_EQ(original.Path(), File("a"));

  {
    // Destroying a changed set does not save it, so the file still holds A=1.
    KeyValueStore discarded(File("a").c_str());
    discarded.Add("A", "lost");
  }
  EXPECT_EQ(Slurp(File("a")), "A=1\n");
}

TEST_F(AttributeFileTest, LocalTimeTextMatchesTheConventionalTimeText) {
  const time_t before = time(nullptr);
  const std::string text = KeyValueStore::LocalTimeText();
  const time_t after = time(nullptr);
  EXPECT_TRUE(IsTimeText(text)) << text;
  // LocalTimeText must equal the ctime text of one of the two moments around the call.
  EXPECT_TRUE(text == CTimeText(before) || text == CTimeText(after)) << text;
}

}  // namespace
