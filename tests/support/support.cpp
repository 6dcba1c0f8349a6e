/*
 * Runs programs and closures in forked children for tests, and wraps a few operating-system
 * probes. spawn forks a child whose stdout goes to a pipe or a raw pty and whose stderr goes to a
 * pipe. supervise drains both streams until they close or the deadline passes, then reaps the
 * child, killing its process group on time-out. runProgram gives the exec'd program a fresh
 * temporary HOME and an environment without proxy variables. PtyPair, LockHolder and FileSizeLimit
 * hold an operating-system resource for their lifetime, and the Expect helpers rerun this test
 * binary under one filter, either directly or through a namespace script.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <ftw.h>
#include <ifaddrs.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitPollIntervalMs = 10;  // ms between checks for a child that closed its output
constexpr int kExecFailedStatus = 127;   // exit status of a child whose exec failed
constexpr size_t kReadChunk = 4096;      // bytes per read from a child's output

// Matched case-insensitively, so HTTP_PROXY is dropped as well as http_proxy.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy",
                                       "no_proxy"};

// Truncates to whole milliseconds and clamps at zero, so 0.4 ms left gives 0; callers take 0 to
// mean the deadline has passed.
int remainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool isProxyVariable(const std::string& name) {
  for (const char* proxy : kProxyVariables)
    if (strcasecmp(name.c_str(), proxy) == 0) return true;
  return false;
}

// An entry without '=' yields the whole entry, because find returns npos and substr then runs to
// the end.
std::string variableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours without proxies and HOME, then HOME, then extraEnv.
std::vector<std::string> childEnvironment(const std::string& home,
                                          const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string name = variableName(*entry);
    if (name != "HOME" && !isProxyVariable(name)) env.emplace_back(*entry);
  }
  env.push_back("HOME=" + home);
  // Each extra entry first removes every entry of the same name, so it can override HOME or an
  // earlier extra; {"A=1","A=2"} leaves only A=2, at the end.
  for (const std::string& extra : extraEnv) {
    std::string name = variableName(extra);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return variableName(e) == name; }),
              env.end());
    env.push_back(extra);
  }
  return env;
}

// The pointers point into the strings, so those strings must outlive the array and must not be
// changed; the trailing nullptr ends the list as execvpe needs.
std::vector<char*> cArray(std::vector<std::string>& strings) {
  std::vector<char*> array;
  for (std::string& s : strings) array.push_back(s.data());
  array.push_back(nullptr);
  return array;
}

// The negative pid reaches the group that the child's setpgid(0,0) made; the plain kill covers a
// child killed before that call.
void killChild(pid_t pid) {
  kill(-pid, SIGKILL);  // its process group, when it got as far as making one
  kill(pid, SIGKILL);
}

// Collects the child's output until both streams close, then waits for its end;
// kills it when the deadline passes first.
RunResult supervise(pid_t pid, int outFd, int errFd, int timeoutMs) {
  RunResult result;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};

  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !result.timedOut) {
    int wait = remainingMs(deadline);
    if (wait == 0) {
      result.timedOut = true;
      break;
    }
    int ready = poll(fds, 2, wait);
    // On EINTR ready is negative, so no descriptor is read and the loop simply polls again with
    // the time that is left.
    if (ready < 0 && errno != EINTR) break;
    // When poll times out, ready is 0; the next pass then finds no time left and marks the run as
    // timed out.
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[kReadChunk];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0)
        sinks[i]->append(buffer, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        fds[i].fd = -1;  // end of output (a pty master reports EIO)
    }
  }

  int status = 0;
  // After a time-out, each pass kills the child and waits for it blocking; otherwise it checks
  // without blocking every kExitPollIntervalMs until the deadline.
  for (;;) {
    if (result.timedOut) killChild(pid);
    pid_t done = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      // A waitpid failure other than EINTR returns what was read, without setting an exit code or
      // a signal.
      return result;
    }
    // Still running although its output is closed.
    if (remainingMs(deadline) == 0)
      result.timedOut = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollIntervalMs));
  }
  // Only one of exitCode and termSignal is set, by the way the child ended.
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.termSignal = WTERMSIG(status);
  return result;
}

// Forks a child whose standard output goes to a pipe or a raw pty and whose standard
// error goes to a pipe; the child runs childMain, which must not return normally.
RunResult spawn(const std::function<void()>& childMain, Stdout where, int timeoutMs) {
  int errPipe[2];
  // O_CLOEXEC keeps these descriptors out of exec'd programs; the child reaches them only through
  // the copies dup2 makes.
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::unique_ptr<PtyPair> pty;
  int outRead = -1;
  int outWrite = -1;
  if (where == Stdout::Pty) {
    pty = std::make_unique<PtyPair>();
    if (!PtyPair::makeRaw(pty->slave())) throw std::runtime_error("cannot make the pty raw");
    outRead = pty->master();
    outWrite = pty->slave();
  } else {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    outRead = outPipe[0];
    outWrite = outPipe[1];
  }

  fflush(nullptr);  // the child must not repeat what we buffered
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Its own process group lets killChild also kill whatever the child starts.
    setpgid(0, 0);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    dup2(outWrite, STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // Only descriptors above 2 are closed, so a pipe end that happens to sit at 0 to 2 is not
    // closed after dup2, and a failed open (-1) is skipped.
    for (int fd : {devNull, outRead, outWrite, errPipe[0], errPipe[1]})
      if (fd > STDERR_FILENO) close(fd);
    childMain();
    _exit(kExecFailedStatus);
  }

  // The parent must drop its write ends, or the reads in supervise would never see end of output
  // and would run until the time-out.
  close(errPipe[1]);
  // The master stays open in pty until this function returns, after supervise has read from it.
  if (pty)
    pty->closeSlave();
  else
    close(outWrite);
  RunResult result = supervise(pid, outRead, errPipe[0], timeoutMs);
  close(errPipe[0]);
  if (!pty) close(outRead);
  return result;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     int timeoutMs, Stdout where) {
  if (argv.empty()) throw std::invalid_argument("RunProgram needs a program");
  // Removed when runProgram returns, which is after supervise has reaped the child.
  TempDir home;
  // Copied because cArray needs mutable strings.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(home.path(), extraEnv);
  std::vector<char*> cArgs = cArray(args);
  std::vector<char*> cEnv = cArray(env);

  return spawn(
      [&] {
        execvpe(cArgs[0], cArgs.data(), cEnv.data());
        // Goes to the stderr pipe, so a failed exec shows in err together with the status 127.
        dprintf(STDERR_FILENO, "exec %s: %s\n", cArgs[0], strerror(errno));
        _exit(kExecFailedStatus);
      },
      where, timeoutMs);
}

int makeWritable(const char* path, const struct stat* info, int type, FTW*) {
  // Gives directories owner rwx so the later depth-first pass can list and empty them; the other
  // permission bits are kept.
  if (type == FTW_D || type == FTW_DNR) chmod(path, (info->st_mode & 07777) | S_IRWXU);
  return 0;
}

// Errors are ignored and 0 lets the walk go on, so removal is best effort.
int removeEntry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in the buffer, and the directory gets its unique name from that.
  char pattern[] = "/tmp/kvtest-XXXXXX";
  if (!mkdtemp(pattern))
    throw std::runtime_error(std::string("mkdtemp failed: ") + strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests may leave read-only directories behind; open them up before removal.
  nftw(path_.c_str(), makeWritable, 16, FTW_PHYS);
  // FTW_DEPTH visits contents before their directory, so remove finds each directory empty.
  nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     int timeoutMs) {
  return runProgram(argv, extraEnv, timeoutMs, Stdout::Pipe);
}

RunResult RunOnPty(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   int timeoutMs) {
  return runProgram(argv, extraEnv, timeoutMs, Stdout::Pty);
}

// The child exits 0 when body returns and 1 when it throws; fflush is needed because _exit does
// not flush stdio buffers.
RunResult RunInChild(const std::function<void()>& body, Stdout where, int timeoutMs) {
  return spawn(
      [&] {
        int status = 0;
        try {
          body();
        } catch (...) {
          status = 1;
        }
        fflush(nullptr);
        _exit(status);
      },
      where, timeoutMs);
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  // When getrlimit fails or the hard limit is below bytes, nothing is changed.
  if (getrlimit(RLIMIT_FSIZE, &saved_) != 0 || saved_.rlim_max < bytes) return;
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process;
  // the handler is put back if setrlimit fails.
  previous_ = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved_;
  limit.rlim_cur = bytes;
  set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  if (!set_) signal(SIGXFSZ, previous_);
}

// Restores the limit and the handler only when the constructor set them.
FileSizeLimit::~FileSizeLimit() {
  if (!set_) return;
  setrlimit(RLIMIT_FSIZE, &saved_);
  signal(SIGXFSZ, previous_);
}

PtyPair::PtyPair() {
  char name[256] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty failed: ") + strerror(errno));
  // Close-on-exec keeps both ends out of exec'd programs; spawn's child gets the slave only as its
  // stdout copy.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  slaveName_ = name;
}

PtyPair::~PtyPair() {
  closeSlave();
  closeMaster();
}

void PtyPair::closeMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void PtyPair::closeSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

// cfmakeraw turns off echo, line editing and output translation, so bytes pass through unchanged.
bool PtyPair::makeRaw(int fd) {
  termios settings;
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Returns up to count bytes, fewer when the deadline, end of file or an error comes first; each
// read asks for no more than is still wanted.
std::string PtyPair::read(size_t count, int timeoutMs) const {
  std::string bytes;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (bytes.size() < count) {
    pollfd fd = {master_, POLLIN, 0};
    int ready = poll(&fd, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[kReadChunk];
    ssize_t got = ::read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (got > 0)
      bytes.append(buffer, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
      break;
  }
  return bytes;
}

// Loops over partial writes; false on an error or a zero-length write, after possibly sending
// part.
bool PtyPair::write(const std::string& bytes) const {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Binding to port 0 makes the kernel pick a free loopback port; the socket is closed without
// listening, so nothing accepts on it afterwards. Returns 0 on failure.
uint16_t ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Resends a one-byte poke before each poll slice of at most kConnectionPokeGapMs; true only when
// poll reports hang-up or error before the wait ends.
bool SeesConnectionGone(int fd, int waitMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const char poke = 0;
    // Fails at once when the reset has come; the poll below then sees it.
    (void)send(fd, &poke, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int left = remainingMs(deadline);
    pollfd entry{fd, POLLRDHUP, 0};
    const int ready = poll(&entry, 1, std::min(left, kConnectionPokeGapMs));
    if (ready > 0) return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    // left == 0 means this was the last slice; with waitMs 0 there is exactly one poke and one
    // zero-time poll.
    if ((ready < 0 && errno != EINTR) || left == 0) return false;
  }
}

bool InsideTestNamespace() { return getenv(kNamespaceVariable) != nullptr; }

// nullptr means a namespace run can be tried; the last check runs 'ip netns list'.
const char* NamespaceUnavailableReason() {
  if (InsideTestNamespace()) return "already inside the namespace";
  if (geteuid() != 0) return "making a network namespace needs root";
  if (!RunProgram({"ip", "netns", "list"}).exitedWith(0)) return "'ip netns' is not available";
  return nullptr;
}

// The child takes an exclusive flock, signals with one byte on ready, then blocks on release until
// the parent closes its end; the parent waits up to kLockHolderReadyMs for that byte.
LockHolder::LockHolder(const std::string& path) {
  int ready[2];
  int release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    const int file = open(path.c_str(), O_CREAT | O_RDWR | O_NOCTTY | O_CLOEXEC, 0644);
    if (file < 0 || flock(file, LOCK_EX) != 0) _exit(1);
    const char note = 'x';
    if (write(ready[1], &note, 1) != 1) _exit(1);
    char end;
    // Ends when read returns 0, which happens once release_ is closed, since the child closed its
    // own write end.
    while (read(release[0], &end, 1) < 0 && errno == EINTR) {
    }
    _exit(0);  // the lock goes with the process
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  if (pid_ > 0) {
    pollfd wait = {ready[0], POLLIN, 0};
    char note = 0;
    held_ = poll(&wait, 1, kLockHolderReadyMs) == 1 && read(ready[0], &note, 1) == 1;
  }
  close(ready[0]);
}

LockHolder::~LockHolder() {
  if (release_ >= 0) close(release_);
  if (pid_ > 0) {
    // A child that never signaled may still be blocked in flock, so it is killed; a holding child
    // ends by itself once release_ is closed, and waitpid then reaps it.
    if (!held_) kill(pid_, SIGKILL);  // it may still wait for the lock
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The child's exit code tells the result: taken means the lock was free and is dropped again when
// the child exits, held means another holder has it, failed covers any other error, including a
// missing file, since there is no O_CREAT.
bool AnotherProcessCanLock(const std::string& path) {
  constexpr int kTaken = 0;
  constexpr int kHeld = 1;
  constexpr int kFailed = 2;
  const RunResult tried = RunInChild(
      [&path] {
        const int file = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) _exit(kFailed);
        if (flock(file, LOCK_EX | LOCK_NB) == 0) _exit(kTaken);
        _exit(errno == EWOULDBLOCK ? kHeld : kFailed);
      },
      Stdout::Pipe);
  EXPECT_TRUE(tried.exitedWith(kTaken) || tried.exitedWith(kHeld))
      << "the other process could not try the lock of " << path << " (exit " << tried.exitCode
      << ", signal " << tried.termSignal << (tried.timedOut ? ", timed out" : "") << ")";
  return tried.exitedWith(kTaken);
}

// Returns empty on failure; the size is one less than the buffer, so the result is always within
// it.
std::string SelfPath() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Requires exactly one test passed and none skipped or failed in the rerun.
void ExpectPassesInFreshCopy(const std::string& filter, const std::vector<std::string>& extraEnv) {
  const std::string self = SelfPath();
  ASSERT_FALSE(self.empty());
  const RunResult run =
      RunProgram({self, "--gtest_filter=" + filter}, extraEnv, kFreshCopyRunTimeoutMs);
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("[  SKIPPED ]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("[  FAILED  ]"), std::string::npos) << run.out;
}

namespace {

std::string NamespaceScript() {
  // Three cuts turn "/r/tests/support/support.cpp" into "/r", giving "/r/scripts/netns-run.sh";
  // this holds only when __FILE__ is a path with at least three slashes.
  std::string source = __FILE__;  // <repo>/tests/support/support.cpp
  for (int up = 0; up < 3; ++up) source = source.substr(0, source.rfind('/'));
  return source + "/scripts/netns-run.sh";
}

void ExpectPassesInNamespaceWith(const std::string& filter, std::vector<std::string> env) {
  const std::string self = SelfPath();
  ASSERT_FALSE(self.empty());
  // Makes InsideTestNamespace true in the rerun.
  env.push_back(std::string(kNamespaceVariable) + "=1");
  const RunResult run = RunProgram({NamespaceScript(), self, "--gtest_filter=" + filter}, env,
                                   kNamespaceRunTimeoutMs);
  EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
  // Unlike ExpectPassesInFreshCopy, any number of passed tests is accepted here.
  EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.out.find("[  SKIPPED ]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("[  FAILED  ]"), std::string::npos) << run.out;
}

}  // namespace

void ExpectPassesInNamespace(const std::string& filter) { ExpectPassesInNamespaceWith(filter, {}); }

void ExpectPassesInNamespaceWithVeth(const std::string& filter) {
  ExpectPassesInNamespaceWith(filter, {std::string(kNamespaceVethVariable) + "=1"});
}

// An interface appears once for each address entry, so names may repeat.
std::vector<std::string> InterfaceNames() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    if (entry->ifa_name != nullptr) names.emplace_back(entry->ifa_name);
  freeifaddrs(list);
  return names;
}

bool InsideTestNamespaceWithVeth() {
  return InsideTestNamespace() && getenv(kNamespaceVethVariable) != nullptr;
}

// Returns the first interface other than lo and the two veth ends, or an empty string when there
// is none.
std::string InterfaceBeyondTheVethPair() {
  for (const std::string& name : InterfaceNames())
    if (name != "lo" && name != kVethFirstName && name != kVethSecondName) return name;
  return "";
}

bool RepliesComeFromLoopback() {
  return RunProgram({"ip", "route", "replace", "local", "10.250.0.1", "dev", "lo", "table", "local",
                     "proto", "kernel", "scope", "host", "src", "127.0.0.1"})
      .exitedWith(0);
}

// When tcgetattr fails, a test failure is recorded and zeroed settings are returned.
termios TerminalSettingsOf(int fd) {
  termios settings{};
  EXPECT_EQ(tcgetattr(fd, &settings), 0) << strerror(errno);
  return settings;
}

// Compares the four flag words, the control characters and both speeds, and no other fields of the
// structure.
void ExpectSameTerminalSettings(const termios& now, const termios& before) {
  EXPECT_EQ(now.c_iflag, before.c_iflag);
  EXPECT_EQ(now.c_oflag, before.c_oflag);
  EXPECT_EQ(now.c_cflag, before.c_cflag);
  EXPECT_EQ(now.c_lflag, before.c_lflag);
  EXPECT_EQ(0, std::memcmp(now.c_cc, before.c_cc, sizeof now.c_cc));
  EXPECT_EQ(cfgetispeed(&now), cfgetispeed(&before));
  EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&before));
}
