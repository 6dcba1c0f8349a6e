// What the sharing broker takes as a request's answer, and which requests go first, seen from
// clients written on plain libzmq: only a packet that answers a request reaches its client
// (never another request's answer, a heartbeat or a packet nobody asked for), and requests to
// an address that leaves them unanswered cost the other clients one wait in all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aServer.h"
#include "broker_test_support.h"

namespace {

using brokertest::BrokerOnModule;
using brokertest::Bytes;
using brokertest::ByteWrite;
using brokertest::Client;
using brokertest::Counting;
using brokertest::Echo;
using brokertest::Hex;
using brokertest::kModule;
using brokertest::kSilenceMs;
using brokertest::kSystemCommand;
using brokertest::Packet;

constexpr size_t kChunk = 24;             // value bytes in a full piece of a byte write
constexpr uint8_t kSerialOption = 9;      // read-only: every piece of a write gets an error
constexpr uint8_t kNumberOption = 34;     // writable 4-byte number: every piece a size error
constexpr uint8_t kSilentAddress = 0x10;  // no module answers here
constexpr uint8_t kOtherModule = 4;       // an even address the stand-in's packets may come from
constexpr uint8_t kProbeAddress = 0xAD;   // the module-address query goes here, with no data

class BrokerAnswers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.ready()) << broker_.error(); }
  void* context() const { return broker_.context(); }
  uint16_t port() const { return broker_.port(); }

  BrokerOnModule broker_;
};

// The module answers every piece of a byte write to an option that is no byte string. Only
// the first of those answers is the request's; the rest come while the next client's request
// waits, and must not become its answer.
TEST_F(BrokerAnswers, AWriteAnsweredPieceByPieceAnswersOnlyItsSender) {
  struct Case {
    const char* what;
    uint8_t option;
  };
  const Case cases[] = {{"read-only option", kSerialOption},
                        {"writable number option", kNumberOption}};
  const size_t pieceCounts[] = {2, 5, 20, 60};
  constexpr int kTries = 3;
  Client writer(context(), port());
  Client other(context(), port());
  uint8_t n = 0;
  for (const Case& c : cases) {
    for (size_t pieces : pieceCounts) {
      for (int attempt = 0; attempt < kTries; ++attempt, ++n) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(pieces) + " pieces, try " +
                     std::to_string(attempt));
        const std::vector<Bytes> write =
            ByteWrite(kSystemCommand, c.option, 0, Counting((pieces - 1) * kChunk + 3));
        ASSERT_EQ(write.size(), pieces);
        ASSERT_TRUE(writer.sendEach(write));
        ASSERT_TRUE(other.send(Echo(2, n)));
        EXPECT_EQ(other.receive(), Echo(2, n));
        // The writer gets one answer, and it is about its own option.
        const std::optional<Bytes> answer = writer.receive();
        ASSERT_TRUE(answer.has_value());
        ASSERT_GE(answer->size(), 5u);
        EXPECT_EQ((*answer)[0], kModule);
        EXPECT_EQ((*answer)[2], kSystemCommand);
        EXPECT_EQ((*answer)[3] & 0x3F, c.option);
      }
      // Whatever came late went to nobody.
      EXPECT_TRUE(other.receiveFor(kSilenceMs).empty());
      EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
    }
  }
}

// With the module's own answers off, the test puts packets on the link while a request waits:
// those that do not answer it are dropped, and the first that does is its answer.
TEST_F(BrokerAnswers, OnlyAPacketThatAnswersTheRequestIsTakenForItsAnswer) {
  struct Case {
    const char* what;
    Bytes request;
    std::vector<Bytes> others;  // come first, none of them answers the request
    Bytes answer;
  };
  const Bytes heartbeat = Packet(kModule, {0, 5});
  const Case cases[] = {
      {"a command: its command byte",
       Packet(kModule, {0x77, 1}),
       {heartbeat, Packet(kModule, {0x55, 1}), Packet(kModule, {})},
       Packet(kModule, {0x77, 1, 0xAA})},
      {"a UEI get: its module, option and index",
       Packet(kModule, {kSystemCommand, kSerialOption | 0x40, 0x20}),
       {Packet(kOtherModule, {kSystemCommand, kSerialOption, 0, 1, 2, 3, 4}),
        Packet(kModule, {kSystemCommand, kSerialOption + 1, 0, 1, 2, 3, 4}),
        Packet(kModule, {kSystemCommand, kSerialOption, 1, 1, 2, 3, 4}),
        Packet(kModule, {kSystemCommand, kSerialOption}), heartbeat},
       Packet(kModule, {kSystemCommand, kSerialOption, 0, 1, 2, 3, 4})},
      {"a UEI set: its module, option and index",
       Packet(kModule, {kSystemCommand, kNumberOption | 0x80, 0, 0, 0, 0, 7}),
       {Packet(kModule, {kSystemCommand, (kNumberOption + 1) | 0xC0, 0}),
        Packet(kOtherModule, {kSystemCommand, kNumberOption | 0xC0, 0})},
       Packet(kModule, {kSystemCommand, kNumberOption | 0xC0, 0})},
      {"a raw command: answered from any address",
       Packet(kModule, {23, 1, 7}),
       {Packet(kOtherModule, {24, 1, 7}), heartbeat},
       Packet(kOtherModule, {23, 1, 7})},
      {"the module-address query: no data, from any even address",
       Packet(kProbeAddress, {}),
       {Packet(kModule, {0xAD}), heartbeat},
       Packet(kOtherModule, {})},
      {"no data: no data, from its own address",
       Packet(kModule, {}),
       {Packet(kOtherModule, {}), Packet(kModule, {1})},
       Packet(kModule, {})},
      {"a command shaped like a heartbeat: a heartbeat is never an answer",
       Packet(kModule, {0, 9}),
       {heartbeat},
       Packet(kModule, {0, 9, 1})},
  };
  ASSERT_TRUE(broker_.sim().command("SILENT on"));
  Client client(context(), port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.send(c.request));
    ASSERT_TRUE(broker_.moduleGot(c.request));
    for (const Bytes& other : c.others) ASSERT_TRUE(broker_.sim().command("SEND " + Hex(other)));
    ASSERT_TRUE(broker_.sim().command("SEND " + Hex(c.answer)));
    EXPECT_EQ(client.receive(), c.answer);
    EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
  }
}

// --- requests to an address that does not answer -----------------------------------------

Bytes ToSilentAddress(uint8_t n) {
  return Packet(kSilentAddress, {brokertest::kUnansweredCommand, n});
}

constexpr size_t kMostWaitingOfAClient = 16;
// What a request may take once the silent address is known: the request in hand (the broker's
// 2000 ms wait) and a wide margin for a busy, instrumented build; well below the 5000 ms after
// which the broker drops a request that waited.
constexpr int kOneWaitMs = 4500;

// Clients that keep requests to a silent address queued, or vanished and left them queued, hold
// no request of another client up for more than the one in hand: those go first.
TEST_F(BrokerAnswers, RequestsToASilentAddressGoLastAndCostOneWaitInAll) {
  struct Case {
    const char* what;
    size_t flooders;
    bool vanish;
    size_t others;  // clients with requests to the module
    size_t rounds;  // of a request of each of them
  };
  const Case cases[] = {
      {"3 flooders, 3 others", 3, false, 3, 3},
      {"5 flooders, 1 other", 5, false, 1, 3},
      {"10 flooders that vanished, 1 new client", 10, true, 1, 1},
  };
  uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Client>> flooders;
    for (size_t i = 0; i < c.flooders; ++i) {
      flooders.push_back(std::make_unique<Client>(context(), port()));
      for (size_t n = 0; n < kMostWaitingOfAClient; ++n)
        ASSERT_TRUE(flooders.back()->send(ToSilentAddress(static_cast<uint8_t>(n))));
    }
    ASSERT_TRUE(broker_.moduleGot(ToSilentAddress(0)));
    if (c.vanish) flooders.clear();
    std::vector<std::unique_ptr<Client>> others;
    for (size_t i = 0; i < c.others; ++i)
      others.push_back(std::make_unique<Client>(context(), port()));
    for (size_t round = 0; round < c.rounds; ++round) {
      ++tag;
      for (size_t i = 0; i < others.size(); ++i)
        ASSERT_TRUE(others[i]->send(Echo(static_cast<uint8_t>(i + 1), tag)));
      for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_EQ(others[i]->receive(kOneWaitMs), Echo(static_cast<uint8_t>(i + 1), tag))
            << "client " << i + 1 << ", round " << round;
      }
    }
    flooders.clear();
    // What the flooders left waiting runs out (the broker drops it by age) before the next case.
    others.clear();
    Client probe(context(), port());
    ++tag;
    ASSERT_TRUE(probe.send(Echo(9, tag)));
    EXPECT_EQ(probe.receive(kOneWaitMs), Echo(9, tag));
  }
}

// --- a lost end of a request -------------------------------------------------------------

std::atomic<int> gDoneToLose{0};
bool LoseOneDone() { return gDoneToLose.exchange(0) > 0; }

// The sync thread's word that a request is finished is lost once: the broker counts the
// request as finished after 5 s without a word, and hands over the next again. (What waited
// meanwhile has reached the age at which the broker drops it.)
TEST_F(BrokerAnswers, ALostEndOfARequestStopsTheTurnsFor5SecondsOnly) {
  struct Hook {
    Hook() { aServer_LoseDoneTestHook.store(LoseOneDone); }
    ~Hook() { aServer_LoseDoneTestHook.store(nullptr); }
  } hook;
  // The broker's wait for a word of the sync thread, and one poll of its loop, which checks it.
  constexpr auto kSyncSilence = std::chrono::milliseconds(5000 + 1000);
  constexpr auto kMargin = std::chrono::milliseconds(500);
  Client client(context(), port());
  gDoneToLose.store(1);
  ASSERT_TRUE(client.send(Echo(1, 0)));
  EXPECT_EQ(client.receive(), Echo(1, 0));
  std::this_thread::sleep_for(kSyncSilence + kMargin);
  for (uint8_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(client.send(Echo(1, n)));
    EXPECT_EQ(client.receive(), Echo(1, n));
  }
  EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
}

}  // namespace
