// The wake-up descriptor written once (aWakeup): a signal before or during a wait ends it and is
// drained by it, a drain takes every signal, a wait ends at its deadline or never without one,
// a ready descriptor ends it and says how, and an interrupting signal is reported.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "aTime.h"
#include "aWakeup.h"

namespace {

// How long a test lets another thread wait before it acts: long enough for the wait to begin.
constexpr uint32_t kLetItWaitMs = 50;
// A deadline far enough away that a test which reaches it has failed.
constexpr uint32_t kNeverReachedMs = 5000;
// A wait that is meant to time out.
constexpr uint32_t kShortWaitMs = 30;
// Scheduling slack allowed on a time-out measured from outside.
constexpr uint64_t kSlackMs = 5;

// A wake-up descriptor, closed with the test.
class WakeupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wakeup_ = aWakeup_Create();
    ASSERT_GE(wakeup_, 0);
  }
  void TearDown() override { aWakeup_Close(&wakeup_); }

  // The wait on the wake-up alone.
  aWakeupResult WaitAlone(uint32_t timeoutMs) {
    return aWakeup_Wait(wakeup_, -1, 0, aWakeup_Deadline(timeoutMs), nullptr);
  }

  int wakeup_ = -1;
};

// Both ends of a pipe, closed with the test.
struct Pipe {
  Pipe() { ok = pipe(ends) == 0; }
  ~Pipe() {
    for (int end : ends) {
      if (end >= 0) close(end);
    }
  }
  void CloseWriter() {
    close(ends[1]);
    ends[1] = -1;
  }
  int reader() const { return ends[0]; }
  int writer() const { return ends[1]; }

  int ends[2] = {-1, -1};
  bool ok = false;
};

TEST_F(WakeupTest, ASignalBeforeTheWaitEndsItAtOnce) {
  aWakeup_Signal(wakeup_);
  const uint64_t start = aTime_GetMonotonicMSTicks();
  EXPECT_EQ(WaitAlone(kNeverReachedMs), aWAKEUP_WOKEN);
  EXPECT_LT(aTime_GetMonotonicMSTicks() - start, static_cast<uint64_t>(kNeverReachedMs));
}

TEST_F(WakeupTest, ASignalDuringTheWaitEndsIt) {
  // Read before the signaller starts: its sleep, and so the signal, comes after it.
  const uint64_t start = aTime_GetMonotonicMSTicks();
  std::thread signaller([this] {
    aTime_MSSleep(kLetItWaitMs);
    aWakeup_Signal(wakeup_);
  });
  EXPECT_EQ(aWakeup_Wait(wakeup_, -1, 0, aWAKEUP_NO_DEADLINE, nullptr), aWAKEUP_WOKEN);
  EXPECT_GE(aTime_GetMonotonicMSTicks() - start + kSlackMs, static_cast<uint64_t>(kLetItWaitMs));
  signaller.join();
}

TEST_F(WakeupTest, TheWaitDrainsEverySignalGivenBeforeIt) {
  for (int i = 0; i < 3; ++i) aWakeup_Signal(wakeup_);
  EXPECT_EQ(WaitAlone(kNeverReachedMs), aWAKEUP_WOKEN);
  EXPECT_EQ(WaitAlone(kShortWaitMs), aWAKEUP_TIMED_OUT);
}

TEST_F(WakeupTest, DrainTakesTheSignalsSoTheNextWaitWaits) {
  aWakeup_Signal(wakeup_);
  aWakeup_Signal(wakeup_);
  aWakeup_Drain(wakeup_);
  EXPECT_EQ(WaitAlone(kShortWaitMs), aWAKEUP_TIMED_OUT);
  // A drain with nothing signalled returns at once and changes nothing.
  aWakeup_Drain(wakeup_);
  aWakeup_Signal(wakeup_);
  EXPECT_EQ(WaitAlone(kNeverReachedMs), aWAKEUP_WOKEN);
}

TEST_F(WakeupTest, AWaitEndsAtItsDeadline) {
  const uint64_t start = aTime_GetMonotonicMSTicks();
  EXPECT_EQ(WaitAlone(kShortWaitMs), aWAKEUP_TIMED_OUT);
  const uint64_t waited = aTime_GetMonotonicMSTicks() - start;
  EXPECT_GE(waited + kSlackMs, static_cast<uint64_t>(kShortWaitMs));
  EXPECT_LT(waited, static_cast<uint64_t>(kNeverReachedMs));
}

TEST_F(WakeupTest, ADeadlineAlreadyPassedLooksOnceAndReturns) {
  const uint64_t passed = aTime_GetMonotonicMSTicks() - 1;
  EXPECT_EQ(aWakeup_Wait(wakeup_, -1, 0, passed, nullptr), aWAKEUP_TIMED_OUT);
  aWakeup_Signal(wakeup_);
  EXPECT_EQ(aWakeup_Wait(wakeup_, -1, 0, passed, nullptr), aWAKEUP_WOKEN);
}

TEST_F(WakeupTest, AWaitWithoutDeadlineLastsUntilTheSignal) {
  EXPECT_EQ(aWakeup_Deadline(UINT32_MAX), aWAKEUP_NO_DEADLINE);
  const uint64_t before = aTime_GetMonotonicMSTicks();
  const uint64_t deadline = aWakeup_Deadline(kShortWaitMs);
  EXPECT_GE(deadline, before + kShortWaitMs);
  EXPECT_LE(deadline, aTime_GetMonotonicMSTicks() + kShortWaitMs);

  // Longer than a short wait: a wait with no deadline is still running when the signal comes.
  constexpr uint32_t kSignalAfterMs = 3 * kShortWaitMs;
  // Read before the signaller starts: its sleep, and so the signal, comes after it.
  const uint64_t start = aTime_GetMonotonicMSTicks();
  std::thread signaller([this] {
    aTime_MSSleep(kSignalAfterMs);
    aWakeup_Signal(wakeup_);
  });
  EXPECT_EQ(WaitAlone(UINT32_MAX), aWAKEUP_WOKEN);
  EXPECT_GE(aTime_GetMonotonicMSTicks() - start + kSlackMs, static_cast<uint64_t>(kSignalAfterMs));
  signaller.join();
}

TEST_F(WakeupTest, AReadyDescriptorEndsTheWaitAndSaysHow) {
  Pipe wire;
  ASSERT_TRUE(wire.ok);
  short revents = -1;
  EXPECT_EQ(aWakeup_Wait(wakeup_, wire.reader(), POLLIN, aWakeup_Deadline(kShortWaitMs), &revents),
            aWAKEUP_TIMED_OUT);
  EXPECT_EQ(revents, 0);

  const char byte = 'x';
  ASSERT_EQ(write(wire.writer(), &byte, 1), 1);
  EXPECT_EQ(
      aWakeup_Wait(wakeup_, wire.reader(), POLLIN, aWakeup_Deadline(kNeverReachedMs), &revents),
      aWAKEUP_READY);
  EXPECT_NE(revents & POLLIN, 0);
}

TEST_F(WakeupTest, ADescriptorReadyWithASignalIsReadyAndTheSignalIsDrained) {
  Pipe wire;
  ASSERT_TRUE(wire.ok);
  const char byte = 'x';
  ASSERT_EQ(write(wire.writer(), &byte, 1), 1);
  aWakeup_Signal(wakeup_);
  short revents = 0;
  EXPECT_EQ(
      aWakeup_Wait(wakeup_, wire.reader(), POLLIN, aWakeup_Deadline(kNeverReachedMs), &revents),
      aWAKEUP_READY);
  EXPECT_NE(revents & POLLIN, 0);
  EXPECT_EQ(WaitAlone(kShortWaitMs), aWAKEUP_TIMED_OUT);
}

TEST_F(WakeupTest, AHungUpDescriptorIsReadyWithTheHangUp) {
  Pipe wire;
  ASSERT_TRUE(wire.ok);
  wire.CloseWriter();
  short revents = 0;
  EXPECT_EQ(aWakeup_Wait(-1, wire.reader(), POLLIN, aWakeup_Deadline(kNeverReachedMs), &revents),
            aWAKEUP_READY);
  EXPECT_NE(revents & POLLHUP, 0);
}

TEST(Wakeup, TheDescriptorAloneWaitsForItsEventsOnly) {
  Pipe wire;
  ASSERT_TRUE(wire.ok);
  EXPECT_EQ(aWakeup_Wait(-1, wire.reader(), POLLIN, aWakeup_Deadline(kShortWaitMs), nullptr),
            aWAKEUP_TIMED_OUT);
  // A pipe with room is writable at once.
  short revents = 0;
  EXPECT_EQ(aWakeup_Wait(-1, wire.writer(), POLLOUT, aWakeup_Deadline(kNeverReachedMs), &revents),
            aWAKEUP_READY);
  EXPECT_NE(revents & POLLOUT, 0);
}

// A handler that does nothing, installed without SA_RESTART so that it interrupts the wait.
void IgnoreSignal(int) {}

TEST_F(WakeupTest, AnInterruptingSignalIsReported) {
  struct sigaction action = {};
  struct sigaction before = {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);

  // A signal that lands before the wait has begun interrupts nothing: the next one does.
  const pthread_t waiter = pthread_self();
  std::atomic<bool> returned{false};
  std::thread interrupter([waiter, &returned] {
    while (!returned.load()) {
      aTime_MSSleep(kLetItWaitMs);
      if (!returned.load()) pthread_kill(waiter, SIGUSR1);
    }
  });
  EXPECT_EQ(WaitAlone(kNeverReachedMs), aWAKEUP_INTERRUPTED);
  returned.store(true);
  interrupter.join();
  sigaction(SIGUSR1, &before, nullptr);
}

TEST(Wakeup, CloseSetsTheDescriptorToNoneAndAbsentOnesAreHarmless) {
  int wakeup = aWakeup_Create();
  ASSERT_GE(wakeup, 0);
  aWakeup_Close(&wakeup);
  EXPECT_EQ(wakeup, -1);
  aWakeup_Close(&wakeup);
  aWakeup_Close(nullptr);
  aWakeup_Signal(-1);
  aWakeup_Drain(-1);
  EXPECT_EQ(wakeup, -1);
}

}  // namespace
