// The wait of the library's worker actors: a descriptor among its readers is waited on by its
// number alone, so a descriptor that lies just before memory that cannot be read is no fault.
#include <czmq.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aZSys.h"

namespace {

constexpr auto kInputGuard = std::chrono::seconds(5);  // reached only when the input never comes

// An int at the very end of a readable page whose next page cannot be read.
class GuardedInt {
 public:
  GuardedInt() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* pages =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
    base_ = static_cast<char*>(pages);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) return;
    value_ = reinterpret_cast<int*>(base_ + page_ - sizeof(int));
  }
  ~GuardedInt() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardedInt(const GuardedInt&) = delete;
  GuardedInt& operator=(const GuardedInt&) = delete;
  int* get() const { return value_; }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
  int* value_ = nullptr;
};

constexpr int kGuardedReader = 0;

struct GuardedRun {
  int* descriptor;  // the read end of a pipe, in the guarded place
  std::atomic<bool> read{false};
};

bool GuardedPrepare(aZSysReaders* readers, void* state) {
  return aZSys_AddDescriptor(readers, *static_cast<GuardedRun*>(state)->descriptor, kGuardedReader);
}

void GuardedInput(int which, void* state) {
  GuardedRun* run = static_cast<GuardedRun*>(state);
  if (which != kGuardedReader) return;
  char byte = 0;
  if (read(*run->descriptor, &byte, 1) == 1) run->read.store(true);
}

constexpr aZSysActor kGuardedActor = {100, GuardedPrepare, GuardedInput, nullptr, nullptr, nullptr};

void GuardedTask(zsock_t* pipe, void* args) { aZSys_RunActor(pipe, &kGuardedActor, args); }

// Runs a worker whose descriptor sits in the guarded place and sends it a byte; exits 0 when
// the worker read the byte and stopped, 1 otherwise (a fault ends the process by its signal).
[[noreturn]] void WaitOnGuardedDescriptor() {
  GuardedInt place;
  int ends[2] = {-1, -1};
  if (place.get() == nullptr || pipe(ends) != 0) _exit(1);
  *place.get() = ends[0];
  GuardedRun run;
  run.descriptor = place.get();
  zactor_t* worker = aZSys_StartActor(GuardedTask, &run);
  if (worker == nullptr) _exit(1);
  const char byte = 1;
  if (write(ends[1], &byte, 1) != 1) _exit(1);
  const auto end = std::chrono::steady_clock::now() + kInputGuard;
  while (!run.read.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  _signalWaitDestroyActor(&worker);
  _exit(run.read.load() ? 0 : 1);
}

// In a copy of the program, so that a fault fails this test alone.
TEST(WorkerWaitDeathTest, WaitsOnADescriptorJustBeforeAnUnreadablePage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WaitOnGuardedDescriptor(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
