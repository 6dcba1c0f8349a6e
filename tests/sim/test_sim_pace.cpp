// The pace of the serial ROM stand-ins' lines, on explicit times: a stand-in that wakes late
// while bytes wait is let through the slots it missed, so it catches up with the line; a line
// that ran dry starts its schedule again with the bytes that wait next; and the schedule never
// runs ahead of the line.
#include <gtest/gtest.h>

#include <chrono>

#include "sim_pty.h"

namespace {

using kvsim::LinePace;
using kvsim::PtyClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kByteTime = std::chrono::microseconds(100);  // 100000 baud
constexpr size_t kMany = 100000;                            // more bytes wait than the line owes
const PtyClock::time_point kStart = PtyClock::time_point() + seconds(100);

TEST(SimLinePace, AStandInThatWakesLateWhileBytesWaitTakesTheSlotsItMissed) {
  LinePace pace(kByteTime);
  pace.restart(kStart);
  ASSERT_EQ(pace.slots(kStart, kMany), 1u);
  pace.passed(1);
  // 50 ms late: the slots from 100 us to 50 ms, all of them.
  const PtyClock::time_point late = kStart + milliseconds(50);
  EXPECT_EQ(pace.slots(late, kMany), 500u);
  EXPECT_EQ(pace.slots(late, 7), 7u);
  pace.passed(500);
  EXPECT_EQ(pace.slots(late, kMany), 0u);
  EXPECT_EQ(pace.next(), late + kByteTime);
}

TEST(SimLinePace, ALineThatRanDryIsPacedFromTheNextBytesThatWait) {
  LinePace pace(kByteTime);
  pace.restart(kStart);
  pace.passed(10);  // the last of them went at 0.9 ms; then nothing waits for a second
  const PtyClock::time_point again = kStart + seconds(1);
  pace.restart(again);
  EXPECT_EQ(pace.slots(again, kMany), 1u);
  EXPECT_EQ(pace.slots(again + milliseconds(1), kMany), 11u);
  EXPECT_EQ(pace.next(), again);
}

TEST(SimLinePace, BytesThatFollowOnesStillOwedSlotsWaitForThem) {
  LinePace pace(kByteTime);
  pace.restart(kStart);
  pace.passed(100);  // owed up to 10 ms
  pace.restart(kStart + milliseconds(1));
  EXPECT_EQ(pace.slots(kStart + milliseconds(5), kMany), 0u);
  EXPECT_EQ(pace.next(), kStart + milliseconds(10));
  EXPECT_EQ(pace.slots(kStart + milliseconds(10), kMany), 1u);
}

TEST(SimLinePace, AnUnpacedLineLetsEverythingThrough) {
  LinePace pace(std::chrono::nanoseconds(0));
  EXPECT_FALSE(pace.paced());
  EXPECT_EQ(pace.slots(kStart, kMany), kMany);
}

}  // namespace
