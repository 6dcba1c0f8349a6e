/*
 * Provides the shared serial-simulation helpers: byte-time arithmetic, a paced writer that drains
 * timed chunks through a LinePace, the start and stop of a pty server thread with its wake pipe,
 * and the program-side steps that open a raw pty, parse numbers, wait for a stop signal and write
 * a dump. A server's run loop calls SendDue and LinePace::slots each turn. stop() wakes a thread
 * blocked in poll through the pipe before joining it.
 */
#include "sim_pty.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvsim {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr unsigned kStopPollUs = 20000;  // us between looks at the stop flag
constexpr size_t kPtyNameBytes = 256;

// Written only by the signal handler and read by the polling loop in ServeUntilStopped; volatile
// sig_atomic_t keeps that handoff well defined.
volatile sig_atomic_t gStop = 0;
void OnStopSignal(int) { gStop = 1; }

}  // namespace

std::chrono::nanoseconds SerialByteTime(uint32_t baud) {
  // Integer division, so 115200 baud gives 10^10/115200 = 86805 ns; baud 0 skips the division and
  // returns zero.
  return std::chrono::nanoseconds(baud ? kNanosPerSecond * kSerialBitsPerByte / baud : 0);
}

timespec WaitUntil(PtyClock::time_point when, PtyClock::time_point now, int capMs) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
  left = std::max(left, std::chrono::nanoseconds(0));
  // A past deadline clamps to zero, and the cap bounds the sleep so the caller still looks at its
  // stop flag.
  left = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(capMs));
  timespec ts;
  ts.tv_sec = static_cast<time_t>(left.count() / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(left.count() % kNanosPerSecond);
  return ts;
}

size_t LinePace::slots(PtyClock::time_point now, size_t wanted) const {
  if (!paced()) return wanted;
  if (now < next_) return 0;
  // Slots missed since next_ are made up: with a 100 µs byte time and now 350 µs past next_,
  // 350/100 + 1 = 4 bytes may go, never more than wanted.
  return std::min(wanted, static_cast<size_t>((now - next_) / byteTime_) + 1);
}

bool SendDue(int fd, std::deque<PacedChunk>& queue, PtyClock::time_point now, LinePace& pace) {
  while (!queue.empty() && queue.front().due <= now) {
    PacedChunk& chunk = queue.front();
    // Only on a chunk's first byte; restart keeps next_ if the line still owes slots to earlier
    // bytes.
    if (chunk.sent == 0) pace.restart(chunk.due);
    const size_t left = chunk.bytes.size() - chunk.sent;
    const size_t allowed = pace.slots(now, left);
    // False here, because the wait is for the next slot, which the caller times with pace.next(),
    // not for POLLOUT.
    if (allowed == 0 && left > 0) return false;
    const ssize_t written = ::write(fd, chunk.bytes.data() + chunk.sent, allowed);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A full master buffer returns true so the caller polls for POLLOUT; any other error returns
      // false.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    chunk.sent += static_cast<size_t>(written);
    pace.passed(static_cast<size_t>(written));
    if (chunk.sent == chunk.bytes.size()) queue.pop_front();
  }
  return false;
}

PtyServerThread::~PtyServerThread() { stop(); }

bool PtyServerThread::start() {
  if (thread_.joinable()) return true;
  // The pipe survives restarts until stop() closes it.
  if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void PtyServerThread::stop() {
  if (thread_.joinable()) {
    stop_ = true;
    const char wake = 1;
    (void)!::write(wake_[1], &wake, 1);
    thread_.join();
  }
  // Closed only after join, so the thread never polls a closed descriptor.
  for (int& end : wake_) {
    if (end >= 0) close(end);
    end = -1;
  }
}

bool OpenProgramPty(const char* program, ProgramPty& pty) {
  char name[kPtyNameBytes] = {};
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) {
    fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", program, strerror(errno));
    return false;
  }
  pty.name = name;
  termios raw;
  if (tcgetattr(pty.slave, &raw) == 0) {
    cfmakeraw(&raw);
    // Raw mode passes bytes through without echo, line editing or newline translation; if
    // tcgetattr fails, the default settings stay.
    tcsetattr(pty.slave, TCSANOW, &raw);
  }
  return true;
}

void CloseProgramPty(ProgramPty& pty) {
  for (int* end : {&pty.slave, &pty.master}) {
    if (*end >= 0) close(*end);
    *end = -1;
  }
}

bool ParseNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8.
  const unsigned long long number = strtoull(text, &end, 0);
  // ERANGE on overflow, no digits at all, or any trailing text each reject the input.
  if (errno != 0 || end == text || *end != 0) return false;
  *value = number;
  return true;
}

bool ParseWord(const char* text, uint32_t* word) {
  uint64_t value = 0;
  if (!ParseNumber(text, &value) || value > UINT32_MAX) return false;
  *word = static_cast<uint32_t>(value);
  return true;
}

bool ServeUntilStopped(const char* program, PtyServerThread& server, const ProgramPty& pty) {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  if (!server.start()) {
    fprintf(stderr, "%s: cannot start the chip's thread\n", program);
    return false;
  }
  printf("PTY %s\n", pty.name.c_str());
  fflush(stdout);
  while (!gStop) usleep(kStopPollUs);
  server.stop();
  return true;
}

bool WriteDump(const char* program, const std::string& path, const uint8_t* bytes, size_t size,
               const char* what) {
  FILE* out = fopen(path.c_str(), "wb");
  // A failed fopen short-circuits, so fwrite never sees a null stream.
  bool written = out && fwrite(bytes, 1, size, out) == size;
  // Buffered data is written at fclose, so its failure counts as a failed dump.
  if (out && fclose(out) != 0) written = false;
  if (!written) {
    fprintf(stderr, "%s: cannot write %s to %s\n", program, what, path.c_str());
    return false;
  }
  printf("DUMPED %s\n", path.c_str());
  return true;
}

}  // namespace kvsim
