// The receive buffer written once (aReceiveBuffer): bytes of one receive handed out in order and
// in parts, a refill starting afresh, and the socket stream's rule that bytes of a replaced
// connection are dropped, never handed out as the new connection's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "aReceiveBuffer.h"

namespace {

constexpr size_t kCapacity = 8;  // bytes of the buffer the cases use

// One step of a case: a receive of bytes on a connection, a take of up to n bytes that hands out
// the text expected, or a count of the bytes held for a connection.
struct Step {
  enum Kind { Receive, Take, Held } kind;
  std::string bytes;    // Receive: what came; Take: what is handed out
  uint32_t connection;  // Receive, Held
  size_t n;             // Take: at most this many; Held: the count expected
};

Step Receive(const std::string& bytes, uint32_t connection) {
  return {Step::Receive, bytes, connection, 0};
}
Step Take(size_t n, const std::string& expected) { return {Step::Take, expected, 0, n}; }
Step Held(uint32_t connection, size_t expected) { return {Step::Held, "", connection, expected}; }

struct Case {
  const char* label;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"nothing received holds nothing", {Held(1, 0), Take(4, "")}},
    {"one receive is handed out whole",
     {Receive("abc", 1), Held(1, 3), Take(8, "abc"), Held(1, 0)}},
    {"a receive is handed out in parts, in order",
     {Receive("abcdef", 1), Take(2, "ab"), Take(3, "cde"), Held(1, 1), Take(5, "f"), Take(5, "")}},
    {"a take of nothing changes nothing", {Receive("ab", 1), Take(0, ""), Held(1, 2)}},
    {"a full receive fills the buffer", {Receive("abcdefgh", 1), Held(1, 8), Take(8, "abcdefgh")}},
    {"a receive larger than the room keeps the room's worth",
     {Receive("abcdefghij", 1), Held(1, kCapacity), Take(10, "abcdefgh")}},
    {"a refill starts afresh", {Receive("ab", 1), Take(1, "a"), Receive("xyz", 1), Take(8, "xyz")}},
    {"bytes of a replaced connection are dropped",
     {Receive("abc", 1), Take(1, "a"), Held(2, 0), Take(8, ""), Held(1, 0)}},
    {"bytes of the current connection stay", {Receive("abc", 2), Held(2, 3), Take(8, "abc")}},
    {"the new connection's bytes are its own",
     {Receive("old", 1), Held(2, 0), Receive("new", 2), Held(2, 3), Take(8, "new")}},
    {"a single connection keeps every byte",
     {Receive("abcd", 0), Take(1, "a"), Held(0, 3), Take(1, "b"), Held(0, 2), Take(8, "cd")}},
};

class ReceiveBufferCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReceiveBufferCases, HandsOutWhatTheCaseExpects) {
  aReceiveBuffer* buffer = aReceiveBuffer_Create(kCapacity);
  ASSERT_NE(buffer, nullptr);
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.kind) {
      case Step::Receive: {
        size_t room = 0;
        uint8_t* space = aReceiveBuffer_Space(buffer, &room);
        ASSERT_EQ(room, kCapacity);
        std::memcpy(space, step.bytes.data(), std::min(room, step.bytes.size()));
        aReceiveBuffer_Filled(buffer, step.bytes.size(), step.connection);
        break;
      }
      case Step::Take: {
        std::vector<uint8_t> out(step.n + 1, 0);
        const size_t got = aReceiveBuffer_Take(buffer, out.data(), step.n);
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(got)), step.bytes);
        break;
      }
      case Step::Held:
        EXPECT_EQ(aReceiveBuffer_Held(buffer, step.connection), step.n);
        break;
    }
  }
  aReceiveBuffer_Destroy(&buffer);
  EXPECT_EQ(buffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveBufferCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name;
                           for (const char* c = param.param.label; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST(ReceiveBuffer, ABufferOfNoBytesIsNotMade) { EXPECT_EQ(aReceiveBuffer_Create(0), nullptr); }

TEST(ReceiveBuffer, DestroyNullsTheHandleAndTakesANullOne) {
  aReceiveBuffer* buffer = aReceiveBuffer_Create(1);
  ASSERT_NE(buffer, nullptr);
  aReceiveBuffer_Destroy(&buffer);
  EXPECT_EQ(buffer, nullptr);
  aReceiveBuffer_Destroy(&buffer);
  aReceiveBuffer_Destroy(nullptr);
}

}  // namespace
