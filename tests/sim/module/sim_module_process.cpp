/*
 * Drives the simulated module program from tests. `SimModuleProcess` forks the program with its
 * standard input and output on one end of a socket pair, waits for the `PORT` or `PTY` line that
 * shows it is ready, sends control lines and collects their OK/ERR answers, and parses DUMP output
 * into `Record`s for polling waits. Announcement lines can arrive between answers: they update the
 * port or pty path and are never returned as answers, and lines read while waiting for a new pty
 * are held for the next command. `LinkSocket` is the host side of a TCP link to the module, with
 * connect retries, full sends and reads bounded by time.
 */
#include "sim_module_process.h"

#include "sim_lines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace kvsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRecordPollInterval = std::chrono::milliseconds(5);     // between DUMPs of an await
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);       // between checks for the end
constexpr auto kConnectRetryInterval = std::chrono::milliseconds(20);  // between connect tries
constexpr size_t kReadChunk = 4096;
// The usual exit status for a failed exec.
constexpr int kExecFailedStatus = 127;

}  // namespace

// Counts records whose direction and bytes both match exactly.
size_t countRecords(const std::vector<Record>& records, Direction direction, const Bytes& bytes) {
  size_t count = 0;
  for (const Record& record : records)
    if (record.direction == direction && record.bytes == bytes) ++count;
  return count;
}

// Retries the connect every 20 ms until `retryForMs` has passed; with 0, only one try is made. On
// failure, `fd_` stays -1 and every later `send` or `read` does nothing.
LinkSocket::LinkSocket(int port, int retryForMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(retryForMs);
  for (;;) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A socket that cannot be created ends the tries at once.
    if (fd_ < 0) return;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
    close(fd_);
    fd_ = -1;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kConnectRetryInterval);
  }
}

LinkSocket::~LinkSocket() {
  if (fd_ >= 0) close(fd_);
}

// Loops over short sends; false on an error, a closed peer or no socket. `MSG_NOSIGNAL` keeps a
// closed peer from raising `SIGPIPE`.
bool LinkSocket::send(const Bytes& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Collects up to `count` bytes and returns fewer when the timeout passes first. A read of zero or
// a read error sets `ended_` and stops.
Bytes LinkSocket::read(size_t count, int timeoutMs) {
  Bytes bytes;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0 && bytes.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t chunk[kReadChunk];
    // Never reads past the bytes still wanted, so the rest stays in the socket for the next call.
    ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

// `SIZE_MAX` means only the time ends the read: it returns everything that arrives within `ms`.
Bytes LinkSocket::readFor(int ms) { return read(SIZE_MAX, ms); }

SimModuleProcess::SimModuleProcess(const std::vector<std::string>& arguments,
                                   const std::string& program) {
  int pair[2];
  // One stream socket carries both directions: the child's standard input and output are both
  // `pair[1]`.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // `argv` points into `words`, which stays alive through the `execv` below.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(pair[1], STDIN_FILENO);
    dup2(pair[1], STDOUT_FILENO);
    // Closes every other descriptor in the child, including both original socket-pair ends, after
    // they have been copied onto 0 and 1.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    // `_exit` skips the exit handlers and stdio buffers copied from the parent.
    _exit(kExecFailedStatus);
  }
  // The parent drops the child's end, so the child's exit shows up here as end of input.
  close(pair[1]);
  socket_ = pair[0];
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }

  auto deadline = Clock::now() + std::chrono::milliseconds(kSimReadyTimeoutMs);
  std::string line;
  // Lines before the announcement are read and discarded; the deadline covers all of them.
  while (port_ < 0 && ptyPath_.empty()) {
    if (!readLine(&line, RemainingMs(deadline))) {
      error_ = "no ready line from " + program;
      return;
    }
    takeAnnouncement(line);
  }
  ready_ = true;
}

SimModuleProcess::~SimModuleProcess() { stop(); }

void SimModuleProcess::takeAnnouncement(const std::string& line) {
  // "PORT 40123" sets `port_` to 40123; "PTY " is followed by the path of the pty.
  if (line.rfind("PORT ", 0) == 0)
    port_ = std::atoi(line.c_str() + 5);
  else if (line.rfind("PTY ", 0) == 0)
    ptyPath_ = line.substr(4);
}

bool SimModuleProcess::readLine(std::string* line, int timeoutMs) {
  return ReadLine(socket_, buffer_, line, timeoutMs);
}

bool SimModuleProcess::isAnnouncement(const std::string& line) {
  return line.rfind("PORT ", 0) == 0 || line.rfind("PTY ", 0) == 0;
}

bool SimModuleProcess::readAnswerLine(std::string* line, int timeoutMs) {
  // Answers held by `awaitNewPty` are returned before anything new is read.
  if (!heldAnswers_.empty()) {
    *line = heldAnswers_.front();
    heldAnswers_.pop_front();
    return true;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // One deadline covers all lines read; announcements met on the way are taken, not returned.
  while (readLine(line, RemainingMs(deadline))) {
    if (!isAnnouncement(*line)) return true;
    takeAnnouncement(*line);
  }
  return false;
}

bool SimModuleProcess::awaitNewPty(const std::string& previous, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  // Waits only for a `PTY` line with a different path. A `PORT` line is taken but does not end the
  // wait, and answer lines are kept for later.
  while (ptyPath_ == previous) {
    if (!readLine(&line, RemainingMs(deadline))) return false;
    if (isAnnouncement(line))
      takeAnnouncement(line);
    else
      heldAnswers_.push_back(line);  // for the next command's answer
  }
  return true;
}

bool SimModuleProcess::command(const std::string& line, std::vector<std::string>* output) {
  return post(line) && answer(output);
}

bool SimModuleProcess::post(const std::string& line) {
  if (!ready_) {
    error_ = "the program is not running";
    return false;
  }
  // Kept so the error text of `answer` can name the command.
  posted_ = line;
  std::string text = line + "\n";
  if (!SendAll(socket_, text)) {
    error_ = "cannot send \"" + line + "\": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool SimModuleProcess::answer(std::vector<std::string>* output) {
  std::string errLine;
  if (AwaitCommandAnswer(
          [this](std::string* answer, int timeoutMs) { return readAnswerLine(answer, timeoutMs); },
          kSimCommandTimeoutMs, output, &errLine))
    return true;
  // Without an ERR line, the failure is a missing answer; with one, the reason is quoted after the
  // command.
  error_ = errLine.empty() ? "no answer to \"" + posted_ + "\"" : "\"" + posted_ + "\": " + errLine;
  return false;
}

bool SimModuleProcess::pause() {
  // `SIGSTOP` is followed by `waitpid` with `WUNTRACED`, so the call returns only once the program
  // is really stopped; `EINTR` is retried.
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  int status = 0;
  pid_t changed = 0;
  while ((changed = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (changed == pid_ && WIFSTOPPED(status)) return true;
  error_ = "the program did not stop";
  return false;
}

void SimModuleProcess::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::vector<Record> SimModuleProcess::dump() {
  std::vector<std::string> lines;
  std::vector<Record> records;
  // A failed DUMP gives an empty list, the same as a dump with no records.
  if (!command("DUMP", &lines)) return records;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    Record record{};
    std::string direction, hex;
    words >> record.ms >> direction >> hex;
    auto bytes = parseHex(hex);
    // Lines whose hex does not parse are skipped. Any direction other than "in" counts as out.
    if (!bytes) continue;
    record.direction = direction == "in" ? Direction::In : Direction::Out;
    record.bytes = *bytes;
    records.push_back(std::move(record));
  }
  return records;
}

bool SimModuleProcess::awaitRecords(
    const std::function<bool(const std::vector<Record>&)>& predicate, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The predicate is checked at least once, even with a zero timeout; later checks come 5 ms
    // apart.
    if (predicate(dump())) return true;
    // Also gives up once the program has been stopped, since `ready_` is cleared then.
    if (Clock::now() >= deadline || !ready_) return false;
    std::this_thread::sleep_for(kRecordPollInterval);
  }
}

bool SimModuleProcess::awaitRecord(Direction direction, const Bytes& bytes, size_t count,
                                   int timeoutMs) {
  return awaitRecords(
      [&](const std::vector<Record>& records) {
        // True once at least `count` matching records exist, so earlier matches count too.
        return countRecords(records, direction, bytes) >= count;
      },
      timeoutMs);
}

int SimModuleProcess::stop() {
  // A second call returns the status kept from the first.
  if (pid_ <= 0) return exitStatus_;
  resume();  // a paused program could not take the QUIT
  if (socket_ >= 0) {
    static const char kQuit[] = "QUIT\n";
    send(socket_, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL);
    // Closing the write side also ends the program's standard input, which ends its run if the
    // QUIT is not read.
    shutdown(socket_, SHUT_WR);
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kSimStopTimeoutMs);
  int status = 0;
  pid_t ended = 0;
  // Polls every 5 ms up to `kSimStopTimeoutMs` before falling back to `SIGKILL`.
  while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(kExitPollInterval);
  if (ended == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    exitStatus_ = -1;
  } else {
    // A program killed by a signal, or a failed wait, gives -1; a normal exit gives its exit
    // status.
    exitStatus_ = ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_ = -1;
  ready_ = false;
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  return exitStatus_;
}

}  // namespace kvsim
