// What the sharing broker takes as a request's answer, and which requests go first, seen from
// clients written on plain libzmq: only a packet that answers a request reaches its client
// (never another request's answer, a heartbeat or a packet nobody asked for), requests to an
// address that leaves them unanswered or that nobody has heard cost another client one wait
// besides the request in hand, a full broker still takes a request of a client that holds at
// least two places fewer than another, or one to the module in the place of one waiting for a
// silent address, and keeps it, and a request waiting to go is found and goes, whatever the
// broker's marks of silent addresses read.
#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aServer.h"
#include "aServerInternal.h"
#include "broker_test_support.h"

namespace {

using brokertest::BrokerOnModule;
using brokertest::Bytes;
using brokertest::ByteWrite;
using brokertest::Client;
using brokertest::Counting;
using brokertest::Echo;
using brokertest::Hex;
using brokertest::kAnswerWaitMs;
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
      {"a UEI get: never a set's acknowledgement or its error reply",
       Packet(kModule, {kSystemCommand, kNumberOption | 0x40, 0x20}),
       {Packet(kModule, {kSystemCommand, kNumberOption | 0xC0, 0}),
        Packet(kModule, {kSystemCommand, kNumberOption | 0xC0, 0x80, 3}),
        Packet(kModule, {kSystemCommand, kNumberOption | 0x80, 0, 1, 2, 3, 4}),
        Packet(kModule, {kSystemCommand, kNumberOption | 0x40, 0, 1, 2, 3, 4})},
       Packet(kModule, {kSystemCommand, kNumberOption, 0, 1, 2, 3, 4})},
      {"a UEI set: never a get's reply or its error reply",
       Packet(kModule, {kSystemCommand, kNumberOption | 0x80, 0x20, 0, 0, 0, 7}),
       {Packet(kModule, {kSystemCommand, kNumberOption, 0, 0, 0, 0, 7}),
        Packet(kModule, {kSystemCommand, kNumberOption, 0x80, 3}),
        Packet(kModule, {kSystemCommand, kNumberOption | 0x80, 0}),
        Packet(kModule, {kSystemCommand, kNumberOption | 0x40, 0})},
       Packet(kModule, {kSystemCommand, kNumberOption | 0xC0, 0x80, 3})},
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
      {"a stream switch: the acknowledgement of its own key",
       Packet(kModule, {0x5D, 0x81, 0x20, 2, 3, 5, 2}),
       {Packet(kModule, {0x5D, 0xC1, 0, 2, 3, 5, 1}),
        Packet(kModule, {0x5D, 0xC1, 0, 0xFF, 3, 5, 2}),
        Packet(kModule, {0x5D, 0xC1, 0, 2, 3, 5, 0xFF})},
       Packet(kModule, {0x5D, 0xC1, 0, 2, 3, 5, 2})},
      {"a stream switch: 0xFF in its key is compared as itself",
       Packet(kModule, {0x5D, 0x82, 0x20, 0xFF, 3, 5, 0xFF}),
       {Packet(kModule, {0x5D, 0xC2, 0, 2, 3, 5, 1}),
        Packet(kModule, {0x5D, 0xC2, 0, 0xFF, 3, 5, 1})},
       Packet(kModule, {0x5D, 0xC2, 0, 0xFF, 3, 5, 0xFF})},
      {"a stream switch: an error reply, whatever key came before",
       Packet(kModule, {0x5D, 0x81, 0x20, 2, 3, 5, 2}),
       {Packet(kModule, {0x5D, 0xC1, 0, 2, 3, 5, 1})},
       Packet(kModule, {0x5D, 0xC1, 0x80, 3})},
      {"a stream switch: an acknowledgement without a key",
       Packet(kModule, {0x5D, 0x82, 0x20, 2, 3, 5, 2}),
       {Packet(kModule, {0x5D, 0xC2, 0, 2, 3, 5, 1})},
       Packet(kModule, {0x5D, 0xC2, 0})},
  };
  ASSERT_TRUE(broker_.sim().command("SILENT on"));
  Client client(context(), port());
  // A request sent again is waited for as its next copy at the module, not found in its first.
  std::map<Bytes, size_t> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.send(c.request));
    ASSERT_TRUE(broker_.moduleGot(c.request, ++sent[c.request]));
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
constexpr size_t kMostWaiting = 256;
// The stand-in's arguments for a module behind it at kOtherModule, answered over the same link
// from that address.
const char kBehind[] = "--behind";
const char kRoutedModule[] = "4:00B0C004";
// What a request may take once the silent address is known: the request in hand and one
// request to the silent address that waited long enough to go first (the broker's 2000 ms wait
// each), and a wide margin for a busy, instrumented build. (A request that waited 5000 ms the
// broker drops: its answer never comes.)
constexpr int kHandAndOneWaitMs = 2 * brokertest::kBrokerAnswerMs + 2000;
// From the first request to an address that answers nothing until the broker marked it silent:
// its wait, and a margin for a busy machine.
constexpr auto kMarkedWithin = std::chrono::milliseconds(brokertest::kBrokerAnswerMs + 5000);

// ms from now until then; 0 once it has passed.
int MsUntil(brokertest::Clock::time_point then) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(then - brokertest::Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The broker's record, which the tests below look into and flip marks in.
aServer* Record(const BrokerOnModule& broker) { return broker.server(); }

// Waits until the broker counts the address as silent.
bool MarkedSilent(const BrokerOnModule& broker, uint8_t address) {
  const auto end = brokertest::Clock::now() + kMarkedWithin;
  while (!Record(broker)->silent[address].load()) {
    if (brokertest::Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(brokertest::kPollMs));
  }
  return true;
}

// Clients that keep their requests queued at the broker, from a thread of their own, until
// this ends: each sends a client's worth of requests at the start and every kRefillMs (the
// broker refuses what does not fit), and one more for each answer it reads.
class Flooders {
 public:
  static constexpr auto kRefillMs = std::chrono::milliseconds(100);
  using Request = Bytes (*)(uint8_t n);
  // The clients are made here, on the caller's thread, before the flood: ZeroMQ's I/O thread
  // reads what a connect made after a while, and ThreadSanitizer matches that read to ZeroMQ (whose
  // hand-over it cannot see) only while the making thread's recent history still holds the
  // making, which a thread that floods at once soon overwrites.
  Flooders(void* context, uint16_t port, size_t count, Request request) {
    for (size_t i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<Client>(context, port));
      items_.push_back({clients_.back()->socket(), 0, ZMQ_POLLIN, 0});
    }
    thread_ = std::thread([this, request] { run(request); });
  }
  ~Flooders() {
    stop_.store(true);
    thread_.join();
  }
  Flooders(const Flooders&) = delete;
  Flooders& operator=(const Flooders&) = delete;

 private:
  static constexpr long kWakeMs = 10;  // the longest the thread sleeps before it checks stop_

  void run(Request request) {
    uint8_t n = 0;
    auto refill = brokertest::Clock::now();
    while (!stop_.load()) {
      const bool full = brokertest::Clock::now() >= refill;
      if (full) refill = brokertest::Clock::now() + kRefillMs;
      for (auto& client : clients_) {
        size_t send = full ? kMostWaitingOfAClient : 0;
        while (client->receive(0)) ++send;
        for (size_t i = 0; i < send; ++i) client->send(request(n++));
      }
      zmq_poll(items_.data(), static_cast<int>(items_.size()), kWakeMs);
    }
  }

  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<zmq_pollitem_t> items_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Clients that keep requests to a silent address queued, or vanished and left them queued, hold
// another client's request up by at most one wait besides the request in hand: a request to an
// address that answers goes first, but for one to the silent address that waited long enough.
TEST_F(BrokerAnswers, RequestsToASilentAddressCostOthersOneWaitBesidesTheOneInHand) {
  enum class Flood { Once, Vanish, Refill };
  struct Case {
    const char* what;
    size_t flooders;
    Flood flood;
    size_t others;  // clients with requests to the module
    size_t rounds;  // of a request of each of them
  };
  const Case cases[] = {
      {"3 flooders, 3 others", 3, Flood::Once, 3, 3},
      {"5 flooders, 1 other", 5, Flood::Once, 1, 3},
      {"10 flooders that vanished, 1 new client", 10, Flood::Vanish, 1, 1},
      {"4 flooders that keep refilling, 3 others", 4, Flood::Refill, 3, 4},
  };
  uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Client>> flooders;
    std::optional<Flooders> refilling;
    if (c.flood == Flood::Refill) {
      refilling.emplace(context(), port(), c.flooders, ToSilentAddress);
    } else {
      for (size_t i = 0; i < c.flooders; ++i) {
        flooders.push_back(std::make_unique<Client>(context(), port()));
        for (size_t n = 0; n < kMostWaitingOfAClient; ++n)
          ASSERT_TRUE(flooders.back()->send(ToSilentAddress(static_cast<uint8_t>(n))));
      }
    }
    ASSERT_TRUE(broker_.moduleGot(ToSilentAddress(0)));
    if (c.flood == Flood::Vanish) flooders.clear();
    std::vector<std::unique_ptr<Client>> others;
    for (size_t i = 0; i < c.others; ++i)
      others.push_back(std::make_unique<Client>(context(), port()));
    for (size_t round = 0; round < c.rounds; ++round) {
      ++tag;
      const auto due = brokertest::Clock::now() + std::chrono::milliseconds(kHandAndOneWaitMs);
      for (size_t i = 0; i < others.size(); ++i)
        ASSERT_TRUE(others[i]->send(Echo(static_cast<uint8_t>(i + 1), tag)));
      for (size_t i = 0; i < others.size(); ++i) {
        EXPECT_EQ(others[i]->receive(MsUntil(due)), Echo(static_cast<uint8_t>(i + 1), tag))
            << "client " << i + 1 << ", round " << round;
      }
    }
    flooders.clear();
    refilling.reset();
    // What the flooders left waiting runs out (the broker drops it by age) before the next case.
    others.clear();
    Client probe(context(), port());
    ++tag;
    ASSERT_TRUE(probe.send(Echo(9, tag)));
    EXPECT_EQ(probe.receive(kHandAndOneWaitMs), Echo(9, tag));
  }
}

// A request of the routed module's, answered by it; n numbers it.
Bytes ToRoutedModule(uint8_t n) { return Packet(kOtherModule, {brokertest::kEchoCommand, 7, n}); }

// The stand-in's arguments for a routed module whose answers take a while: every packet goes a
// byte at a time, 5 ms apart, so that clients that keep requests to it queued fill the places
// faster than they are served.
const std::vector<std::string> kSlowRoutedModule = {kBehind, kRoutedModule,    "--split",
                                                    "all",   "--split-gap-ms", "5"};

// When all places are taken, a request of a client that holds at least two fewer of them than
// another client takes the place of the newest request of the client holding the most: a
// client with one request at a time is never refused, whether the places are held by requests
// to a module that answers or to an address that never does, from the flood's first moment on.
TEST(BrokerTurns, WhenAllPlacesAreTakenAClientHoldingTwoFewerTakesAPlaceOfTheOneHoldingTheMost) {
  BrokerOnModule broker(kSlowRoutedModule);
  ASSERT_TRUE(broker.ready()) << broker.error();
  struct Case {
    const char* what;
    size_t flooders;
    Flooders::Request request;
  };
  const Case cases[] = {
      {"17 clients flooding a module that answers", 17, ToRoutedModule},
      {"32 clients flooding a module that answers", 32, ToRoutedModule},
      {"32 clients flooding a silent address, from their first request", 32, ToSilentAddress},
  };
  constexpr uint8_t kTries = 3;
  uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flooders flooders(broker.context(), broker.port(), c.flooders, c.request);
    Client client(broker.context(), broker.port());
    for (uint8_t n = 0; n < kTries; ++n, ++tag) {
      // The flooders fill the place that the request handed over last left.
      std::this_thread::sleep_for(3 * Flooders::kRefillMs);
      ASSERT_TRUE(client.send(Echo(1, tag)));
      ASSERT_EQ(client.receive(kHandAndOneWaitMs), Echo(1, tag)) << "echo " << int{n};
    }
  }
}

// A module behind the router that nobody has asked yet: silent until its first answer.
constexpr uint8_t kQuietModule = 12;
const char kQuietRoutedModule[] = "12:00B0C00C";

// Clients that keep 15 or 16 requests each queued to a routed module that answers hold every
// place; a client that asks a silent address one request at a time holds fewer than any of them,
// so none of theirs takes its one place: its request goes once it has waited long enough, after
// the request in hand. The silent address is a module nobody has heard yet, or the client's own
// module after a request it left unanswered.
TEST(BrokerTurns, AClientsOnlyRequestToASilentAddressKeepsItsPlaceFromClientsHoldingMore) {
  BrokerOnModule broker({kBehind, kRoutedModule, kBehind, kQuietRoutedModule, "--split", "all",
                         "--split-gap-ms", "5"});
  ASSERT_TRUE(broker.ready()) << broker.error();
  struct Case {
    const char* what;
    uint8_t address;
    bool silencedFirst;  // before each request, one the module leaves unanswered
  };
  const Case cases[] = {
      {"a module behind the router not heard yet", kQuietModule, false},
      {"the client's own module, silent after a request left unanswered", kModule, true},
  };
  constexpr size_t kFlooders = 17;  // 16 each would fill 272 places
  constexpr uint8_t kTries = 6;
  uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flooders flooders(broker.context(), broker.port(), kFlooders, ToRoutedModule);
    Client client(broker.context(), broker.port());
    int answered = 0;
    for (uint8_t n = 0; n < kTries; ++n, ++tag) {
      if (c.silencedFirst) {
        ASSERT_TRUE(client.send(brokertest::Unanswered(tag)));
        ASSERT_TRUE(broker.moduleGot(brokertest::Unanswered(tag)));
        ASSERT_TRUE(MarkedSilent(broker, kModule));
      }
      // The flooders fill the place that the request handed over last left.
      std::this_thread::sleep_for(3 * Flooders::kRefillMs);
      const Bytes echo = Packet(c.address, {brokertest::kEchoCommand, 1, tag});
      ASSERT_TRUE(client.send(echo));
      // A lost request never comes: the case has failed, and the rest would only wait.
      if (client.receive(kHandAndOneWaitMs) != echo) break;
      ++answered;
    }
    EXPECT_EQ(answered, int{kTries}) << "requests answered";
  }
}

// Clients that each hold one request to the silent address, from a thread of their own until
// this ends, so that all places stay taken while no client holds more than one.
class OneRequestEach {
 public:
  enum class Kind {
    Keepers,    // the same clients: each sends one at the start, and again once it aged out
    ThrowAway,  // a new connection for each request, which goes a while after it sent
  };
  // Past the age bound (5000 ms): a keeper's request has left when it sends the next.
  static constexpr auto kKeepEvery = std::chrono::milliseconds(5200);
  static constexpr auto kThrowAwayEvery = std::chrono::microseconds(2500);  // 400 a second
  static constexpr size_t kThrowAwayOpen = 64;    // connections kept open, the oldest goes
  static constexpr int kThrowAwayLingerMs = 500;  // a request sent just before the close goes

  OneRequestEach(void* context, uint16_t port, Kind kind, size_t keepers)
      : context_(context), port_(port) {
    if (kind == Kind::Keepers) {
      for (size_t i = 0; i < keepers; ++i)
        clients_.push_back(std::make_unique<Client>(context, port));
    }
    thread_ = std::thread([this, kind] { kind == Kind::Keepers ? keep() : throwAway(); });
  }
  ~OneRequestEach() {
    stop_.store(true);
    thread_.join();
  }
  OneRequestEach(const OneRequestEach&) = delete;
  OneRequestEach& operator=(const OneRequestEach&) = delete;
  // From the start until the clients keep all places taken.
  static std::chrono::milliseconds fillTime(Kind kind) {
    return kind == Kind::Keepers ? kKeepEvery : std::chrono::milliseconds(1000);
  }

 private:
  static constexpr auto kWake = std::chrono::milliseconds(5);

  // The keepers send in turn, spread evenly over kKeepEvery, each again kKeepEvery after its
  // last: once all have sent, more requests are waiting or about to come than all places hold.
  void keep() {
    const auto start = brokertest::Clock::now();
    std::vector<brokertest::Clock::time_point> due(clients_.size());
    for (size_t i = 0; i < clients_.size(); ++i) due[i] = start + kKeepEvery * i / clients_.size();
    uint8_t n = 0;
    while (!stop_.load()) {
      const auto now = brokertest::Clock::now();
      for (size_t i = 0; i < clients_.size(); ++i) {
        if (now < due[i]) continue;
        clients_[i]->send(ToSilentAddress(n++));
        due[i] += kKeepEvery;
      }
      std::this_thread::sleep_for(kWake);
    }
  }

  void throwAway() {
    uint8_t n = 0;
    auto due = brokertest::Clock::now();
    while (!stop_.load()) {
      for (; brokertest::Clock::now() >= due; due += kThrowAwayEvery) {
        clients_.push_back(std::make_unique<Client>(context_, port_));
        clients_.back()->send(ToSilentAddress(n++));
        zmq_setsockopt(clients_.back()->socket(), ZMQ_LINGER, &kThrowAwayLingerMs,
                       sizeof kThrowAwayLingerMs);
        if (clients_.size() > kThrowAwayOpen) clients_.erase(clients_.begin());
      }
      std::this_thread::sleep_for(kWake);
    }
  }

  void* context_;
  uint16_t port_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct CrowdCase {
  const char* what;
  OneRequestEach::Kind kind;
  size_t keepers;
  int pauseMs;  // between an echo's answer and the next echo
};

void PrintTo(const CrowdCase& c, std::ostream* out) { *out << c.what; }

class BrokerFairShare : public ::testing::TestWithParam<CrowdCase> {};

// All places are taken by requests to the silent address, one of each client: a client sending
// echoes to the module one at a time takes the place of one of them, and clients that hold no
// more than it (or arrive holding none) never take its place back. Each echo reaches the module
// and is answered after the request in hand.
TEST_P(BrokerFairShare, ARequestToTheModuleTakesAPlaceOfOneForASilentAddressAndKeepsIt) {
  const CrowdCase& c = GetParam();
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  OneRequestEach crowd(broker.context(), broker.port(), c.kind, c.keepers);
  // The crowd has reached the broker. Which of its requests goes first depends on when each
  // connection came up, and the broker serves only about two in the age bound, so any will do.
  ASSERT_TRUE(broker.sim().awaitRecords([](const std::vector<kvsim::Record>& records) {
    return std::any_of(records.begin(), records.end(), [](const kvsim::Record& record) {
      return record.direction == kvsim::Direction::In && record.bytes.size() > 2 &&
             record.bytes[0] == kSilentAddress && record.bytes[2] == brokertest::kUnansweredCommand;
    });
  }));
  std::this_thread::sleep_for(OneRequestEach::fillTime(c.kind));
  Client client(broker.context(), broker.port());
  constexpr uint8_t kEchoes = 10;
  uint8_t answered = 0;
  for (uint8_t n = 0; n < kEchoes; ++n) {
    ASSERT_TRUE(client.send(Echo(1, n)));
    const std::optional<Bytes> answer = client.receive(kHandAndOneWaitMs);
    // A lost echo never comes: the case has failed, and the rest would only wait.
    if (answer != Echo(1, n)) break;
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
  }
  EXPECT_EQ(int{answered}, int{kEchoes}) << "echoes answered; the first lost reached the module "
                                         << broker.moduleCount(Echo(1, answered)) << " times";
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, BrokerFairShare,
    ::testing::Values(CrowdCase{"KeepersOfOneEach300", OneRequestEach::Kind::Keepers, 300, 0},
                      CrowdCase{"ThrowAwayConnections", OneRequestEach::Kind::ThrowAway, 0, 0},
                      CrowdCase{"KeepersOfOneEach400EchoesApart", OneRequestEach::Kind::Keepers,
                                400, 200}),
    [](const ::testing::TestParamInfo<CrowdCase>& row) { return std::string(row.param.what); });

// No module has been heard at an address before a request there: requests to it go after
// those to the module from the start, so clients spreading their requests over many addresses
// that never answer hold a client of the module up by the request in hand, not by a wait at
// each address they try first.
TEST_F(BrokerAnswers, RequestsToAnAddressNeverHeardGoAfterThoseToTheModule) {
  struct Case {
    const char* what;
    size_t clients;
    Flooders::Request request;
  };
  constexpr unsigned kFirst = 0x10;
  const Case cases[] = {
      {"3 clients walking through 0x10 to 0xAC", 3,
       [](uint8_t n) {
         return Packet(static_cast<uint8_t>(kFirst + n % (0xAD - kFirst)),
                       {brokertest::kUnansweredCommand, n});
       }},
      {"16 clients spreading over 40 addresses", 16,
       [](uint8_t n) {
         return Packet(static_cast<uint8_t>(kFirst + n % 40), {brokertest::kUnansweredCommand, n});
       }},
  };
  constexpr uint8_t kTries = 3;
  uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flooders flooders(context(), port(), c.clients, c.request);
    Client client(context(), port());
    for (uint8_t n = 0; n < kTries; ++n, ++tag) {
      ASSERT_TRUE(client.send(Echo(1, tag)));
      ASSERT_EQ(client.receive(kHandAndOneWaitMs), Echo(1, tag)) << "echo " << int{n};
    }
  }
}

// How long a request to a silent address waits before it may go before those to the module.
constexpr auto kAgedSilent = std::chrono::milliseconds(2500);

// Requests to a silent address that waited long enough go before those to the module, but not
// before a client that waited while the request in hand was one to a silent address: a client
// that sends its next echo when the last one's answer came finds one request to the silent
// address in hand, and its echo goes next. So between two of its echoes the module gets one
// request to the silent address at most, however many clients keep it flooded.
TEST_F(BrokerAnswers, AnEchoGoesRightAfterTheRequestToASilentAddressInHand) {
  const size_t flooderCounts[] = {5, 2 * kMostWaiting / kMostWaitingOfAClient};
  constexpr uint8_t kEchoes = 3;
  uint8_t tag = 0;
  for (size_t count : flooderCounts) {
    SCOPED_TRACE(std::to_string(count) + " flooders");
    Flooders flooders(context(), port(), count, ToSilentAddress);
    // Until requests to the silent address have waited long enough to go first.
    std::this_thread::sleep_for(kAgedSilent + 2 * Flooders::kRefillMs);
    Client client(context(), port());
    const uint8_t first = tag;
    for (uint8_t n = 0; n < kEchoes; ++n, ++tag) {
      ASSERT_TRUE(client.send(Echo(1, tag)));
      ASSERT_EQ(client.receive(kHandAndOneWaitMs), Echo(1, tag)) << "echo " << int{n};
    }
    size_t silentSince = 0;
    size_t echoes = 0;
    for (const Bytes& packet : broker_.receivedFrom(Echo(1, first))) {
      if (packet[0] == kSilentAddress) ++silentSince;
      if (packet[0] != kModule) continue;
      EXPECT_LE(silentSince, 1u) << "before echo " << echoes;
      silentSince = 0;
      ++echoes;
    }
    EXPECT_EQ(echoes, size_t{kEchoes});
  }
}

// A module that left a request unanswered and sends nothing on its own stays silent until a
// request there is answered. With another client keeping requests to a module that answers
// queued, a request to the silent one still goes once it has waited long enough.
TEST(BrokerTurns, ARequestToASilentModuleGoesOnceItWaitedLongEnough) {
  // The stand-in sends every packet a byte at a time, 20 ms apart: an answer of the routed
  // module takes about 100 ms, so that one client keeps requests to it queued.
  BrokerOnModule broker({kBehind, kRoutedModule, "--split", "all", "--split-gap-ms", "20"});
  ASSERT_TRUE(broker.ready()) << broker.error();
  Flooders routed(broker.context(), broker.port(), 1, [](uint8_t n) {
    return Packet(kOtherModule, {brokertest::kEchoCommand, 7, n});
  });
  Client client(broker.context(), broker.port());
  constexpr uint8_t kTries = 3;
  // Beyond a request's age bound: if it has not gone by then, it never will.
  constexpr int kGoneWithinMs = 5000 + 2000;
  for (uint8_t n = 0; n < kTries; ++n) {
    SCOPED_TRACE("try " + std::to_string(n));
    // Once the module has it, the mark the last echo's answer cleared is cleared.
    ASSERT_TRUE(client.send(brokertest::Unanswered(n)));
    ASSERT_TRUE(broker.moduleGot(brokertest::Unanswered(n)));
    ASSERT_TRUE(MarkedSilent(broker, kModule));
    ASSERT_TRUE(client.send(Echo(1, n)));
    ASSERT_EQ(client.receive(kGoneWithinMs), Echo(1, n));
  }
}

// What the sync thread's hook does when a request to the module got no answer: the module
// sends a packet nobody asked for, and the hook returns once the link's reader thread took it.
struct LateHeard {
  BrokerOnModule* broker;
  bool sent = false;
  std::atomic<bool> done{false};
};
std::atomic<LateHeard*> gLateHeard{nullptr};

void SendAPacketFromTheModule(uint8_t address) {
  LateHeard* late = gLateHeard.load();
  if (late == nullptr || address != kModule) return;
  late->sent = late->broker->sim().command("SEND " + Hex(Packet(kModule, {0x55, 1})));
  const auto end = brokertest::Clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  while (late->sent && late->broker->waiting() == 0 && brokertest::Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(brokertest::kPollMs));
  late->done.store(true);
}

// A packet from the module that comes after the wait for an answer ended, but before the broker
// marks the address silent, leaves no mark: the module was heard.
TEST(BrokerTurns, APacketHeardJustAfterTheWaitLeavesTheAddressUnmarked) {
  BrokerOnModule broker({kBehind, kRoutedModule});
  ASSERT_TRUE(broker.ready()) << broker.error();
  LateHeard late{&broker};
  struct Hook {
    explicit Hook(LateHeard* heard) {
      gLateHeard.store(heard);
      kvserver::sUnansweredTestHook.store(SendAPacketFromTheModule);
    }
    ~Hook() {
      kvserver::sUnansweredTestHook.store(nullptr);
      gLateHeard.store(nullptr);
    }
  } hook(&late);
  Client client(broker.context(), broker.port());
  ASSERT_TRUE(client.send(brokertest::Unanswered(1)));
  const auto end = brokertest::Clock::now() + kMarkedWithin;
  while (!late.done.load() && brokertest::Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(brokertest::kPollMs));
  ASSERT_TRUE(late.done.load());
  ASSERT_TRUE(late.sent);
  // A request to the routed module goes once the unanswered one is over (its mark stored) and
  // its answer, from another address, leaves the module's mark as it is.
  const Bytes routed = Packet(kOtherModule, {brokertest::kEchoCommand, 1, 1});
  ASSERT_TRUE(client.send(routed));
  ASSERT_EQ(client.receive(), routed);
  EXPECT_FALSE(Record(broker)->silent[kModule].load());
}

// Sets and clears a mark without pause, from a thread of its own, until this ends.
class MarkFlipper {
 public:
  explicit MarkFlipper(std::atomic<bool>* mark)
      : thread_([this, mark] {
          while (!stop_.load()) {
            mark->store(true);
            mark->store(false);
          }
        }) {}
  ~MarkFlipper() {
    stop_.store(true);
    thread_.join();
  }
  MarkFlipper(const MarkFlipper&) = delete;
  MarkFlipper& operator=(const MarkFlipper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The broker's marks of silent addresses change under its feet (the reader thread clears one at
// any packet from the address, the sync thread sets and clears them): a waiting request is
// always found, whatever the mark of its address reads.
TEST_F(BrokerAnswers, AWaitingRequestIsFoundWhileTheMarkOfItsAddressFlips) {
  constexpr int kRoundTrips = 2000;
  MarkFlipper flipper(&Record(broker_)->silent[kModule]);
  Client client(context(), port());
  int answered = 0;
  for (int n = 0; n < kRoundTrips; ++n) {
    const Bytes echo = Echo(static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
    ASSERT_TRUE(client.send(echo));
    ASSERT_EQ(client.receive(), echo) << "round trip " << n;
    ++answered;
  }
  EXPECT_EQ(answered, kRoundTrips);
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
