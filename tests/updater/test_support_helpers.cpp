// Checks the shared test helpers that the other test programs rely on.
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int kShortTimeoutMs = 500;     // ms before a sleeping child is killed
constexpr int kPtyReadTimeoutMs = 2000;  // ms to wait for bytes through a pty
constexpr int kGoneWaitMs = 10000;       // ms to wait for a connection's other end to be gone
constexpr int kOpenEndWaitMs = 500;      // ms to watch an end that stays open (never gone)

TEST(TestSupport, RunProgramSeparatesOutputAndReportsExitStatus) {
  RunResult run = RunProgram({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_TRUE(run.exitedWith(3));
  EXPECT_EQ(run.out, "out");
  EXPECT_EQ(run.err, "err");
}

TEST(TestSupport, RunProgramGivesATemporaryHomeAndNoProxies) {
  setenv("https_proxy", "http://192.0.2.1:3128", 1);
  setenv("HTTP_PROXY", "http://192.0.2.1:3128", 1);
  RunResult run = RunProgram(
      {"sh", "-c", "printf '%s|%s|%s' \"$HOME\" \"${https_proxy-unset}\" \"${HTTP_PROXY-unset}\""});
  unsetenv("https_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(run.exitedWith(0));
  EXPECT_EQ(run.out.rfind("/tmp/kvtest-", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("|unset|unset"), std::string::npos) << run.out;
}

TEST(TestSupport, ExtraEnvironmentOverridesHome) {
  TempDir home;
  RunResult run = RunProgram({"sh", "-c", "printf '%s %s' \"$HOME\" \"$KV_EXTRA\""},
                             {"HOME=" + home.path(), "KV_EXTRA=yes"});
  ASSERT_TRUE(run.exitedWith(0));
  EXPECT_EQ(run.out, home.path() + " yes");
}

TEST(TestSupport, ChildPastItsTimeOutIsKilled) {
  RunResult run = RunProgram({"sleep", "30"}, {}, kShortTimeoutMs);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.termSignal, SIGKILL);
}

TEST(TestSupport, MissingProgramExitsWith127) {
  RunResult run = RunProgram({"/nonexistent/kv-program"});
  EXPECT_TRUE(run.exitedWith(127));
  EXPECT_NE(run.err.find("/nonexistent/kv-program"), std::string::npos);
}

TEST(TestSupport, RunOnPtyGivesATerminalWithoutOutputTranslation) {
  RunResult run =
      RunOnPty({"sh", "-c", "test -t 1 && printf 'tty\\n'; test -t 2 || printf 'pipe' >&2"});
  ASSERT_TRUE(run.exitedWith(0));
  EXPECT_EQ(run.out, "tty\n");
  EXPECT_EQ(run.err, "pipe");
}

TEST(TestSupport, PtyPairCarriesBytesBothWays) {
  PtyPair pty;
  ASSERT_TRUE(PtyPair::makeRaw(pty.slave()));
  EXPECT_EQ(pty.slaveName().rfind("/dev/pts/", 0), 0u);

  const std::string toSlave("\x00\x7F\r\n\x03", 5);
  ASSERT_TRUE(pty.write(toSlave));
  std::string got(toSlave.size(), '\0');
  ASSERT_EQ(read(pty.slave(), got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, toSlave);

  ASSERT_EQ(write(pty.slave(), "ab\ncd", 5), 5);
  EXPECT_EQ(pty.read(5, kPtyReadTimeoutMs), "ab\ncd");
  EXPECT_EQ(pty.read(1, kShortTimeoutMs), "");
}

TEST(TestSupport, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0755), 0);
    std::ofstream(dir.file("locked/file")) << "data";
    ASSERT_EQ(chmod(dir.file("locked").c_str(), 0500), 0);
  }
  struct stat info;
  EXPECT_NE(stat(path.c_str(), &info), 0);
}

// Both ends of a fresh loopback TCP connection; both -1 when it could not be made.
struct LoopbackPair {
  int near = -1;
  int far = -1;
};
LoopbackPair ConnectedPair() {
  LoopbackPair pair;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    pair.near = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(pair.near, reinterpret_cast<sockaddr*>(&address), length) == 0)
      pair.far = accept(listener, nullptr, nullptr);
  }
  if (listener >= 0) close(listener);
  if (pair.far < 0 && pair.near >= 0) {  // half a pair is no pair: nothing is left open
    close(pair.near);
    pair.near = -1;
  }
  return pair;
}

// The far end: closed in order, reset, closed while a copy of its descriptor stays open a
// moment longer, or left open (never gone: the wait ends with false).
TEST(TestSupport, SeesConnectionGoneOnlyOnceTheOtherEndIsGone) {
  enum class Far { kClosed, kReset, kLastCopyClosedLater, kOpen };
  struct Row {
    const char* name;
    Far far;
    int waitMs;
    bool gone;
  };
  const Row rows[] = {
      {"closed", Far::kClosed, kGoneWaitMs, true},
      {"reset", Far::kReset, kGoneWaitMs, true},
      {"last copy closed later", Far::kLastCopyClosedLater, kGoneWaitMs, true},
      {"open", Far::kOpen, kOpenEndWaitMs, false},
  };
  constexpr auto kCopyHeld = std::chrono::milliseconds(300);  // past a few poke gaps
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackPair pair = ConnectedPair();
    ASSERT_GE(pair.near, 0);
    ASSERT_GE(pair.far, 0);
    std::thread later;
    if (row.far == Far::kReset) {
      const linger drop{1, 0};
      setsockopt(pair.far, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
    if (row.far == Far::kLastCopyClosedLater) {
      const int copy = dup(pair.far);
      later = std::thread([copy, kCopyHeld] {
        std::this_thread::sleep_for(kCopyHeld);
        close(copy);
      });
    }
    if (row.far != Far::kOpen) {
      close(pair.far);
      pair.far = -1;
    }
    EXPECT_EQ(SeesConnectionGone(pair.near, row.waitMs), row.gone);
    if (later.joinable()) later.join();
    close(pair.near);
    if (pair.far >= 0) close(pair.far);
  }
}

}  // namespace
