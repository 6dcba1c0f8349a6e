// A wake-up descriptor: one thread ends another's wait on it, whether the wait runs now or comes
// next. It counts its signals (an eventfd), so a signal never blocks and is never lost before
// the wait that takes it; the wait drains it. And the wait itself: on one descriptor and the
// wake-up together, up to a deadline or without one. Used by the serial, socket and broker
// client streams (their wait and wake operations) and by the class interface's stream worker.
//
// Threads: any thread may signal while another waits or drains; create and close belong to the
// owner, when no other thread uses the descriptor.
#pragma once

#include <cstdint>

// A wait's deadline that never comes.
#define aWAKEUP_NO_DEADLINE UINT64_MAX

// A new wake-up descriptor, unsignalled; -1 when none is to be had.
int aWakeup_Create();
// Ends the wait on the wake-up that runs now or comes next. Does nothing for -1.
void aWakeup_Signal(int wakeup);
// Takes every signal given so far, so that the next wait waits. Does nothing for -1.
void aWakeup_Drain(int wakeup);
// Closes the descriptor and sets it to -1; does nothing when it is -1 already.
void aWakeup_Close(int* wakeup);

// The deadline timeoutMs from now on the monotonic clock; none for UINT32_MAX (a stream's
// aSTREAM_WAIT_FOREVER).
uint64_t aWakeup_Deadline(uint32_t timeoutMs);

enum aWakeupResult {
  aWAKEUP_READY,        // the descriptor has events (any signal given meanwhile is drained)
  aWAKEUP_WOKEN,        // the wake-up was signalled (now drained), the descriptor has none
  aWAKEUP_TIMED_OUT,    // the deadline passed first
  aWAKEUP_INTERRUPTED,  // a signal handler ran; the caller waits again or gives up
  aWAKEUP_FAILED,       // the poll failed
};

// Waits until the descriptor fd has one of the events (a hang-up or an error counts too), the
// wake-up is signalled, or the deadline (monotonic ms; aWAKEUP_NO_DEADLINE for none) passes.
// fd -1 waits on the wake-up alone, wakeup -1 on the descriptor alone. *revents (may be null)
// gets the descriptor's events, 0 unless the result is aWAKEUP_READY.
aWakeupResult aWakeup_Wait(int wakeup, int fd, short events, uint64_t deadline, short* revents);
