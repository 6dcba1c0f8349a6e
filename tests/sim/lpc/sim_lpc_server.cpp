/*
 * Runs the simulated chip's serial side on a pty in its own thread. Each byte read from the pty
 * goes into the ROM model `rom_`, and its outputs are queued as timed chunks, which `SendDue`
 * writes at the pace set by `paceBaud_`. `mutex_` guards `rom_` and `received_`, so the accessors
 * below can be called from other threads while `run` works. While an output with a delay is
 * pending, the chip is busy and input waits in a local queue. When `babble_` is set, a garbage
 * byte is also written about every millisecond.
 */
#include "sim_lpc_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>

namespace kvsim {

namespace {

// At most one babble byte per pass, and none until this long after the last one.
constexpr int kBabbleIntervalMs = 1;  // ms between two garbage bytes
// Cycled in order through `babbleIndex`, wrapping after its last byte.
const uint8_t kBabble[] = {'x', 0x00, '\r', 0xFF, '\n', '#', 'O', 'K'};

using Clock = PtyClock;

using Chunk = PacedChunk;

}  // namespace

LpcIspServer::LpcIspServer(int fd, const LpcConfig& config, uint32_t paceBaud)
    : PtyServerThread(fd), paceBaud_(paceBaud), rom_(config) {}

LpcIspServer::~LpcIspServer() { stop(); }

// `change` runs with `mutex_` held, so it may edit the config while the thread runs, but it must
// not call this object's accessors: they take the same non-recursive mutex.
void LpcIspServer::configure(const std::function<void(LpcConfig&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(rom_.config());
}

LpcBytes LpcIspServer::flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rom_.flash();
}

bool LpcIspServer::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rom_.running();
}

uint32_t LpcIspServer::startAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rom_.startAddress();
}

bool LpcIspServer::echo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rom_.echo();
}

std::vector<std::string> LpcIspServer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rom_.commands();
}

int LpcIspServer::resendsSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rom_.resendsSent();
}

// Holds every byte read from the pty, including bytes the chip has not taken yet because it is
// busy.
std::string LpcIspServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void LpcIspServer::run() {
  std::deque<Chunk> queue;
  std::deque<uint8_t> input;
  Clock::time_point busyUntil = Clock::now();
  Clock::time_point nextBabble = Clock::now();
  size_t babbleIndex = 0;
  LinePace out(SerialByteTime(paceBaud_));

  while (!stopping()) {
    Clock::time_point now = Clock::now();

    // The chip takes input only while it is not working on a command.
    while (!input.empty() && now >= busyUntil) {
      // Bytes are fed one at a time, so a delayed output stops the rest of the input from being
      // taken before its time.
      const uint8_t byte = input.front();
      input.pop_front();
      std::vector<LpcOutput> outputs;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        rom_.receive(byte, outputs);
      }
      for (LpcOutput& output : outputs) {
        // A chunk is never due before the last one queued, which keeps the order: with the back
        // chunk due at now+30 ms and an output delayed 10 ms, the output is due at now+30 ms.
        Clock::time_point due = now + std::chrono::milliseconds(output.delayMs);
        if (!queue.empty() && queue.back().due > due) due = queue.back().due;
        // Only a delayed output makes the chip busy, and only until its chunk is due.
        if (output.delayMs > 0) busyUntil = due;
        // An output with the same due time joins the last chunk, but only while none of that chunk
        // has gone out.
        if (!queue.empty() && queue.back().due == due && queue.back().sent == 0) {
          queue.back().bytes.insert(queue.back().bytes.end(), output.bytes.begin(),
                                    output.bytes.end());
        } else {
          Chunk chunk;
          chunk.due = due;
          chunk.bytes = std::move(output.bytes);
          queue.push_back(std::move(chunk));
        }
      }
    }

    if (babble_ && now >= nextBabble) {
      const uint8_t garbage = kBabble[babbleIndex++ % sizeof kBabble];
      (void)!::write(fd(), &garbage, 1);
      nextBabble = now + std::chrono::milliseconds(kBabbleIntervalMs);
    }

    // The result asks poll below to wait for room to write.
    const bool wantWrite = SendDue(fd(), queue, now, out);

    // Sleep until input comes, output is due or the stop flag is raised.
    now = Clock::now();
    Clock::time_point wakeAt = now + std::chrono::milliseconds(kPtyIdlePollMs);
    // When nothing can be written now, wake when the first chunk is due, but not before the pacing
    // lets the next byte go out.
    if (!queue.empty() && !wantWrite)
      wakeAt = std::min(wakeAt, std::max(queue.front().due, out.paced() ? out.next() : now));
    // Held input is taken again once the chip is no longer busy.
    if (!input.empty()) wakeAt = std::min(wakeAt, busyUntil);
    if (babble_) wakeAt = std::min(wakeAt, nextBabble);
    const timespec timeout = WaitUntil(wakeAt, now, kPtyIdlePollMs);

    // Polling `wakeFd` as well lets `stop` cut the sleep short.
    pollfd fds[2] = {{fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                     {wakeFd(), POLLIN, 0}};
    const int ready = ppoll(fds, 2, &timeout, nullptr);
    // A signal counts as a timeout; any other poll failure ends the thread.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint8_t buffer[kPtyReadChunk];
      const ssize_t got = ::read(fd(), buffer, sizeof buffer);
      if (got > 0) {
        input.insert(input.end(), buffer, buffer + got);
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // No one holds the slave open (between two clients): nothing to do but wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPtyHangupPauseMs));
    }
  }
}

}  // namespace kvsim
