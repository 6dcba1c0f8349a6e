#pragma once

// Sizes that scale with the build. The sanitizers slow every call and copy (AddressSanitizer a
// few times, ThreadSanitizer many times), so a burst or a number of rounds that must end within
// a fixed wait (a stand-in's command time-out, a test's own bound) is smaller in their builds;
// each size still shows what its test checks.
constexpr int ForBuild(int plain, int address, int thread) {
#if defined(__SANITIZE_THREAD__)
  (void)plain;
  (void)address;
  return thread;
#elif defined(__SANITIZE_ADDRESS__)
  (void)plain;
  (void)thread;
  return address;
#else
  (void)address;
  (void)thread;
  return plain;
#endif
}
