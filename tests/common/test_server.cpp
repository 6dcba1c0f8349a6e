// The sharing broker's requests and answers, seen from clients written on plain libzmq: each
// client gets its own answers in order and no other's, a silent module, late and unasked
// packets, link control from clients, frames that are no packet, one-byte answers, the flush,
// clients taken in turn and the bounds of what waits, the operations' checks, and the
// hand-over of an interrupt that CZMQ caught.
#include <czmq.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aServer.h"
#include "aZSys.h"
#include "broker_test_support.h"
#include "support.h"
#include "zmq_socket_test_support.h"

namespace {

using brokertest::BrokerOnModule;
using brokertest::Bytes;
using brokertest::Client;
using brokertest::Echo;
using brokertest::Hex;
using brokertest::kModule;
using brokertest::kSilenceMs;
using brokertest::Packet;
using brokertest::Unanswered;

// As many requests as the broker keeps waiting for one client.
constexpr int kRequestsPerClient = 16;
// The stand-in's delay of the one late slot answer, well inside the broker's 2000 ms wait.
constexpr int kLateSlotAnswerMs = 600;
// How long a disconnected client's monitor is watched.
constexpr int kMonitorWaitMs = 5000;

// The broker's bounds on the requests that wait in it.
constexpr size_t kMostWaitingOfAClient = 16;
constexpr size_t kMostWaiting = 256;
constexpr int kOldestWaitMs = 5000;  // a request that waited longer is dropped
// No module answers at this address: a request there holds the broker for its whole wait.
constexpr uint8_t kSilentAddress = 0x10;
// The longest a request may take when it had to wait for one silent request of another
// client: the broker's wait and a margin for a busy, instrumented build.
constexpr int kAfterOneSilentMs = 5000;

Bytes ToSilentAddress(uint8_t n) {
  return Packet(kSilentAddress, {brokertest::kUnansweredCommand, n});
}

bool Eventually(const std::function<bool()>& condition) {
  return coretest::Eventually(condition, brokertest::kPollMs);
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.ready()) << broker_.error(); }
  void* context() const { return broker_.context(); }
  uint16_t port() const { return broker_.port(); }

  BrokerOnModule broker_;
};

TEST_F(BrokerTest, ClientsSendingAtOnceGetTheirOwnAnswersInOrder) {
  Client first(context(), port());
  Client second(context(), port());
  auto sendAll = [](Client* client, uint8_t tag) {
    for (int i = 0; i < kRequestsPerClient; ++i) client->send(Echo(tag, static_cast<uint8_t>(i)));
  };
  std::thread one(sendAll, &first, 1);
  std::thread two(sendAll, &second, 2);
  one.join();
  two.join();
  for (auto [client, tag] : {std::pair<Client*, uint8_t>{&first, 1}, {&second, 2}}) {
    std::vector<Bytes> answers = client->receiveMany(kRequestsPerClient);
    ASSERT_EQ(answers.size(), static_cast<size_t>(kRequestsPerClient)) << "client " << int(tag);
    for (int i = 0; i < kRequestsPerClient; ++i)
      EXPECT_EQ(answers[i], Echo(tag, static_cast<uint8_t>(i))) << "client " << int(tag);
    EXPECT_TRUE(client->receiveFor(kSilenceMs).empty());
    EXPECT_EQ(client->multipartMessages(), 0);
  }
}

TEST_F(BrokerTest, ASilentModuleAnswersNobodyAndTheNextRequestGetsItsOwnAnswer) {
  Client asker(context(), port());
  Client other(context(), port());
  asker.send(Unanswered(1));
  ASSERT_TRUE(broker_.moduleGot(Unanswered(1)));
  other.send(Echo(2));
  // The broker gives up on the first request after its wait; the second goes on then.
  EXPECT_EQ(other.receive(), Echo(2));
  asker.send(Echo(1));
  EXPECT_EQ(asker.receive(), Echo(1));
  EXPECT_TRUE(asker.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(other.receiveFor(kSilenceMs).empty());
}

// A late answer to a request the broker gave up on, and a packet nobody asked for, wait in the
// device link's input queue; neither is handed to the next request's client.
TEST_F(BrokerTest, LateAndUnaskedPacketsReachNoClient) {
  Client asker(context(), port());
  Client other(context(), port());
  asker.send(Unanswered(1));
  ASSERT_TRUE(broker_.moduleGot(Unanswered(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(brokertest::kBrokerGiveUpMs));
  const Bytes late = Packet(kModule, {brokertest::kUnansweredCommand, 1, 0xAA});
  const Bytes unasked = Packet(kModule, {0x55, 0x55});
  ASSERT_TRUE(broker_.sim().command("SEND " + Hex(late)));
  ASSERT_TRUE(broker_.sim().command("SEND " + Hex(unasked)));
  ASSERT_TRUE(Eventually([&] { return broker_.waiting() == 2; }));

  other.send(Echo(2));
  EXPECT_EQ(other.receive(), Echo(2));
  EXPECT_TRUE(other.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(asker.receiveFor(kSilenceMs).empty());
  EXPECT_EQ(broker_.waiting(), 0u);
}

TEST_F(BrokerTest, ForceRouteFromAClientIsBlockedAndLinkControlIsNeverAnswered) {
  Client client(context(), port());
  const Bytes forceRoute = Packet(0xAF, {0x55});
  const Bytes linkControl = Packet(0xAF, {brokertest::kUnansweredCommand, 9});
  client.send(forceRoute);
  client.send(linkControl);
  client.send(Echo(1));
  EXPECT_EQ(client.receive(), Echo(1));
  EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
  EXPECT_EQ(broker_.moduleCount(forceRoute), 0u);
  EXPECT_EQ(broker_.moduleCount(linkControl), 1u);
}

TEST_F(BrokerTest, FramesThatAreNoPacketAreDroppedWithoutAnswer) {
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"one byte", {kModule}},
      {"length above 28", Bytes{kModule, 29, brokertest::kEchoCommand}},
      {"length past the bytes", Bytes{kModule, 5, brokertest::kEchoCommand, 1}},
      {"two packets in one frame (31 bytes)", Bytes(31, kModule)},
      {"the largest frame taken", Bytes(aSERVER_MAX_MESSAGE, kModule)},
  };
  Client client(context(), port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client.send(c.frame);
    client.send(Echo(1));
    EXPECT_EQ(client.receive(), Echo(1));
    EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
  }
}

TEST_F(BrokerTest, FramesAfterTheFirstOfAMessageAreIgnored) {
  Client client(context(), port());
  client.sendParts({Echo(1, 1), Echo(1, 2)});
  EXPECT_EQ(client.receive(), Echo(1, 1));
  EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
  EXPECT_EQ(broker_.moduleCount(Echo(1, 2)), 0u);
}

// A monitor of a client's connection events, read in the client's thread.
class Monitor {
 public:
  Monitor(void* context, void* socket, const char* endpoint) : socket_(socket) {
    if (zmq_socket_monitor(socket, endpoint, ZMQ_EVENT_DISCONNECTED) != 0) return;
    monitor_ = coretest::ZmqSocket(context, ZMQ_PAIR);
    zmq_setsockopt(monitor_.get(), ZMQ_RCVTIMEO, &kMonitorWaitMs, sizeof kMonitorWaitMs);
    if (zmq_connect(monitor_.get(), endpoint) != 0) monitor_.close();
  }
  ~Monitor() {
    monitor_.close();
    zmq_socket_monitor(socket_, nullptr, 0);
  }
  bool ready() const { return static_cast<bool>(monitor_); }
  // True once the monitor reports that the connection went.
  bool disconnected() {
    zmq_msg_t event;
    zmq_msg_init(&event);
    bool got = false;
    if (zmq_msg_recv(&event, monitor_.get(), 0) >= 2) {
      uint16_t id = 0;
      std::memcpy(&id, zmq_msg_data(&event), sizeof id);
      got = id == ZMQ_EVENT_DISCONNECTED;
    }
    zmq_msg_close(&event);
    if (got) {  // the event's second frame, the endpoint
      zmq_msg_init(&event);
      zmq_msg_recv(&event, monitor_.get(), 0);
      zmq_msg_close(&event);
    }
    return got;
  }

 private:
  void* socket_;
  coretest::ZmqSocket monitor_;
};

TEST_F(BrokerTest, AClientSendingAnOversizeFrameIsDisconnectedAndOthersGoOn) {
  Client bad(context(), port());
  Client good(context(), port());
  good.send(Echo(2, 1));
  ASSERT_EQ(good.receive(), Echo(2, 1));
  bad.send(Echo(1));
  ASSERT_EQ(bad.receive(), Echo(1));

  Monitor monitor(context(), bad.socket(), "inproc://oversize-client-monitor");
  ASSERT_TRUE(monitor.ready());
  bad.send(Bytes(aSERVER_MAX_MESSAGE + 1, kModule));
  EXPECT_TRUE(monitor.disconnected());

  good.send(Echo(2, 2));
  EXPECT_EQ(good.receive(), Echo(2, 2));
  EXPECT_TRUE(good.receiveFor(kSilenceMs).empty());
}

class BrokerOneByteAnswers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.ready()) << broker_.error(); }
  // Command 0x30 is answered with the one data byte 0x30.
  BrokerOnModule broker_{{"--reply", "0x30=30"}};
};

TEST_F(BrokerOneByteAnswers, ReachTheirClientInTurnWithOtherAnswers) {
  Client first(broker_.context(), broker_.port());
  Client second(broker_.context(), broker_.port());
  const Bytes oneByte = Packet(kModule, {0x30});
  for (uint8_t i = 0; i < 3; ++i) {
    first.send(oneByte);
    second.send(Echo(2, i));
    first.send(Echo(1, i));
  }
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first.receive(), oneByte);
    EXPECT_EQ(first.receive(), Echo(1, i));
    EXPECT_EQ(second.receive(), Echo(2, i));
  }
  EXPECT_TRUE(first.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(second.receiveFor(kSilenceMs).empty());
}

class BrokerFlush : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.ready()) << broker_.error(); }
  // A store slot whose first capacity answer comes kLateSlotAnswerMs late.
  BrokerOnModule broker_{
      {"--slot", "0:0:64", "--slot-fault", "late:capacity:1:" + std::to_string(kLateSlotAnswerMs)}};
};

TEST_F(BrokerFlush, DropsTheAnswersOfRequestsForwardedBeforeIt) {
  Client client(broker_.context(), broker_.port());
  const Bytes capacity = Packet(kModule, {4, 1, 0, 0});
  client.send(capacity);
  ASSERT_TRUE(broker_.moduleGot(capacity));
  EXPECT_EQ(aServer_FlushFIFO(broker_.server()), aErrNone);
  EXPECT_TRUE(client.receiveFor(kLateSlotAnswerMs + kSilenceMs).empty());

  // Requests after the flush are answered as ever.
  client.send(capacity);
  std::optional<Bytes> answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 8u);
  client.send(Echo(1));
  EXPECT_EQ(client.receive(), Echo(1));
  EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
}

// --- clients in turn, and what waits -----------------------------------------------------------

// The holder sends a request that no module answers, and the module has received it: the
// broker waits for its answer, and every request that comes now waits in the broker.
void Hold(BrokerOnModule& broker, Client& holder, uint8_t n) {
  holder.send(ToSilentAddress(n));
  ASSERT_TRUE(broker.moduleGot(ToSilentAddress(n)));
}

// A case that relies on the hold has its set-up done by this time after the hold began (taken
// just before Hold), with the rest of the broker's wait left for what is still on its way.
constexpr auto kHoldSetUpBudget = std::chrono::milliseconds(1500);

// The milliseconds since the hold began when that is past kHoldSetUpBudget, else 0: the case
// cannot tell then whether the broker was still held, and is skipped.
long long PastTheHoldBudgetMs(brokertest::Clock::time_point holdBegan) {
  const auto elapsed = brokertest::Clock::now() - holdBegan;
  return elapsed > kHoldSetUpBudget
             ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
             : 0;
}

// The frames each client gets until total frames came (or none for kAnswerWaitMs), and then
// none for kSilenceMs.
std::vector<std::vector<Bytes>> ReceiveFromAll(const std::vector<std::unique_ptr<Client>>& clients,
                                               size_t total) {
  std::vector<std::vector<Bytes>> frames(clients.size());
  std::vector<zmq_pollitem_t> items;
  for (const auto& client : clients) items.push_back({client->socket(), 0, ZMQ_POLLIN, 0});
  size_t got = 0;
  for (;;) {
    const int waitMs = got < total ? brokertest::kAnswerWaitMs : kSilenceMs;
    const int ready = zmq_poll(items.data(), static_cast<int>(items.size()), waitMs);
    if (ready < 0 && zmq_errno() == EINTR) continue;
    if (ready <= 0) return frames;
    for (size_t i = 0; i < clients.size(); ++i) {
      if ((items[i].revents & ZMQ_POLLIN) == 0) continue;
      std::optional<Bytes> frame = clients[i]->receive(0);
      if (!frame) continue;
      frames[i].push_back(*frame);
      ++got;
    }
  }
}

TEST_F(BrokerTest, AClientFloodingASilentAddressHoldsAnotherUpForOneWaitAtMost) {
  constexpr int kFlood = 25;
  Client flooder(context(), port());
  Client other(context(), port());
  for (int i = 0; i < kFlood; ++i) flooder.send(ToSilentAddress(static_cast<uint8_t>(i)));
  ASSERT_TRUE(broker_.moduleGot(ToSilentAddress(0)));
  other.send(Echo(2, 0));
  other.send(Echo(2, 1));
  // Each waits for the flooder's request in hand, then has its turn.
  EXPECT_EQ(other.receive(kAfterOneSilentMs), Echo(2, 0));
  EXPECT_EQ(other.receive(kAfterOneSilentMs), Echo(2, 1));
  EXPECT_TRUE(other.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(flooder.receiveFor(kSilenceMs).empty());
}

// While one request is in hand, requests over the bounds are dropped as they come; those that
// waited are answered, each client's in the order it sent them.
TEST_F(BrokerTest, RequestsOverTheWaitingBoundsAreDroppedAndTheRestAnsweredInOrder) {
  struct Case {
    const char* what;
    size_t clients;
    size_t each;      // requests of each client
    size_t answered;  // in all
  };
  const Case cases[] = {
      {"16 of one client", 1, kMostWaitingOfAClient + 4, kMostWaitingOfAClient},
      {"256 of all clients", kMostWaiting / kMostWaitingOfAClient + 1, kMostWaitingOfAClient,
       kMostWaiting},
  };
  Client holder(context(), port());
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < c.clients; ++i)
      clients.push_back(std::make_unique<Client>(context(), port()));
    const auto holdBegan = brokertest::Clock::now();
    Hold(broker_, holder, static_cast<uint8_t>(k));
    for (size_t n = 0; n < c.each; ++n) {
      for (size_t i = 0; i < c.clients; ++i)
        clients[i]->send(Echo(static_cast<uint8_t>(i + 1), static_cast<uint8_t>(n)));
    }
    if (const long long late = PastTheHoldBudgetMs(holdBegan)) {
      GTEST_SKIP() << c.what << ": the requests were sent " << late
                   << " ms after the hold began (" << kHoldSetUpBudget.count()
                   << " ms allowed): too slow to be sure they reach the broker within its "
                   << brokertest::kBrokerAnswerMs << " ms hold";
    }
    const std::vector<std::vector<Bytes>> frames = ReceiveFromAll(clients, c.answered);
    size_t answered = 0;
    for (size_t i = 0; i < c.clients; ++i) {
      answered += frames[i].size();
      for (size_t n = 0; n < frames[i].size(); ++n) {
        EXPECT_EQ(frames[i][n], Echo(static_cast<uint8_t>(i + 1), static_cast<uint8_t>(n)))
            << "client " << i + 1 << ", answer " << n;
      }
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_TRUE(holder.receiveFor(kSilenceMs).empty());
  }
}

// One client's requests wait in turn behind its silent ones (2 s each): the fourth has waited
// more than 5 s when its turn comes and is dropped; the client's later requests are answered.
TEST_F(BrokerTest, ARequestThatWaitedLongerThanTheBoundIsDropped) {
  Client client(context(), port());
  Hold(broker_, client, 0);
  client.send(ToSilentAddress(1));
  client.send(ToSilentAddress(2));
  client.send(Echo(1, 0));
  EXPECT_TRUE(client.receiveFor(kOldestWaitMs + brokertest::kBrokerGiveUpMs).empty());
  EXPECT_EQ(broker_.moduleCount(Echo(1, 0)), 0u);
  client.send(Echo(1, 1));
  EXPECT_EQ(client.receive(), Echo(1, 1));
  EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
}

TEST_F(BrokerTest, AFlushDropsTheRequestsWaitingInTheBroker) {
  Client holder(context(), port());
  Client client(context(), port());
  const auto holdBegan = brokertest::Clock::now();
  Hold(broker_, holder, 0);
  for (uint8_t n = 0; n < 3; ++n) client.send(Echo(1, n));
  // A stream switch sent after them lists the client as soon as the broker takes it in: once
  // the client gets a batch, the broker holds its requests. One sample, so that no second
  // batch can come after the flush.
  client.send(Packet(kModule, {0x5D, 0x81, 0x20, kModule, 3, 1, 0}));
  const Bytes sample = Packet(kModule, {3, 1, 0x40, 1, 2});
  ASSERT_TRUE(broker_.sim().command("SEND " + Hex(sample)));
  ASSERT_TRUE(broker_.sim().command("HB 0"));
  const bool batchCame = client.receive().has_value();
  if (const long long late = PastTheHoldBudgetMs(holdBegan)) {
    GTEST_SKIP() << (batchCame ? "the stream batch came " : "no stream batch came (the sample "
                                                             "may have passed the switch) by ")
                 << late << " ms after the hold began (" << kHoldSetUpBudget.count()
                 << " ms allowed): too slow to be sure to flush within the broker's "
                 << brokertest::kBrokerAnswerMs << " ms hold";
  }
  ASSERT_TRUE(batchCame);

  EXPECT_EQ(aServer_FlushFIFO(broker_.server()), aErrNone);
  EXPECT_TRUE(client.receiveFor(brokertest::kBrokerGiveUpMs).empty());
  for (uint8_t n = 0; n < 3; ++n) EXPECT_EQ(broker_.moduleCount(Echo(1, n)), 0u);
  client.send(Echo(1, 3));
  EXPECT_EQ(client.receive(), Echo(1, 3));
  EXPECT_TRUE(client.receiveFor(kSilenceMs).empty());
}

// --- the operations ----------------------------------------------------------------------------

TEST(BrokerOperations, RefuseWhatTheyCannotServe) {
  EXPECT_EQ(aServer_Create(0, 0, true), nullptr);
  EXPECT_EQ(aServer_Create(0xFFFFFF00u, 0, true), nullptr);
  // A table entry of a bare stream is no device link.
  const uint32_t bare = sCreate(0xFFFFFFFFu, 0, aLINKENTRY_STREAM);
  ASSERT_NE(bare, 0u);
  EXPECT_EQ(aServer_Create(bare, 0, true), nullptr);
  sExtractEntry(bare);

  uint16_t port = 0;
  uint32_t address = 0;
  aServer* none = nullptr;
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aServer_Destroy(&none), aErrParam);
  EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
  EXPECT_EQ(aServer_GetInterface(nullptr, &address), aErrParam);
  EXPECT_EQ(aServer_SetModuleAddress(nullptr, kModule), aErrParam);
  EXPECT_EQ(aServer_SetModel(nullptr, brokertest::kModel), aErrParam);
  EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

TEST(BrokerOperations, ALocalOnlyBrokerReportsLoopbackWhereItsFrontendListens) {
  kvsim::SimModuleProcess sim({"--tcp", "0"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  coretest::LinkGuard link{aLink_CreateTCPIP(brokertest::kSerial, brokertest::kLoopback,
                                             static_cast<uint16_t>(sim.port()))};
  ASSERT_NE(link.id, 0u);
  const uint32_t elsewhere = htonl(0x0AFA0001);  // 10.250.0.1, never bound: local-only

  aServer* server = aServer_Create(link.id, elsewhere, true);
  ASSERT_NE(server, nullptr);
  uint16_t port = 1;
  uint32_t address = 0;
  EXPECT_EQ(aServer_GetPort(server, nullptr), aErrParam);
  EXPECT_EQ(aServer_GetInterface(server, nullptr), aErrParam);
  EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
  EXPECT_EQ(port, 0u) << "nothing listens before the start";
  ASSERT_EQ(aServer_Start(server), aErrNone);
  EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
  EXPECT_NE(port, 0u);
  EXPECT_EQ(aServer_GetInterface(server, &address), aErrNone);
  EXPECT_EQ(address, brokertest::kLoopback);
  EXPECT_EQ(aServer_FlushFIFO(server), aErrNone);
  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
  EXPECT_EQ(server, nullptr);

  // A broker that never started is destroyed as well.
  server = aServer_Create(link.id, 0, true);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(aServer_GetInterface(server, &address), aErrNone);
  EXPECT_EQ(address, brokertest::kLoopback);
  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
}

// --- the interrupt hand-over -------------------------------------------------------------------

std::atomic<int> gProcessInterrupts{0};
void CountProcessInterrupt(int) { ++gProcessInterrupts; }
void CzmqHandler(int) { zsys_interrupted = 1; }

// Set in the fresh copy of this program that the interrupt test runs.
constexpr const char* kInterruptChildVariable = "KV_TEST_INTERRUPT_CHILD";

// In the fresh copy: CZMQ's handler in front of the process's own, an interrupt that CZMQ
// caught, and the hand-over run by several threads.
TEST(BrokerInterruptChild, HandsTheInterruptOverOnceAndStopsSharing) {
  if (getenv(kInterruptChildVariable) == nullptr)
    GTEST_SKIP() << "runs in the copy of this program that BrokerInterrupt starts";
  struct sigaction own {};
  own.sa_handler = CountProcessInterrupt;
  sigemptyset(&own.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &own, nullptr), 0);
  zsys_handler_set(CzmqHandler);  // saves the process's own handling, as zsys_init does
  BrokerOnModule broker;
  ASSERT_TRUE(broker.ready()) << broker.error();
  Client client(broker.context(), broker.port());
  client.send(Echo(1));
  ASSERT_EQ(client.receive(), Echo(1));

  raise(SIGINT);
  ASSERT_NE(zsys_interrupted, 0) << "CZMQ caught the interrupt";
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(zSysInterruptHandler_process);
  for (std::thread& thread : threads) thread.join();
  zSysInterruptHandler_process();
  EXPECT_EQ(gProcessInterrupts, 1) << "the process's own handling saw it once";

  // The broker's threads end at their next wake-up without serving it: sharing has stopped.
  client.send(Echo(2));
  EXPECT_FALSE(client.receive(kSilenceMs));
}

TEST(BrokerInterrupt, ReachesTheProcessOwnHandlingOnceAndEndsTheSharing) {
  ExpectPassesInFreshCopy("BrokerInterruptChild.*", {std::string(kInterruptChildVariable) + "=1"});
}

TEST(BrokerInprocEndpoints, AreNewEachTimeAndRefuseWhatDoesNotFit) {
  char first[64];
  char second[64];
  ASSERT_TRUE(aZSys_NewInprocEndpoint("sync", first, sizeof first));
  ASSERT_TRUE(aZSys_NewInprocEndpoint("sync", second, sizeof second));
  EXPECT_EQ(std::string(first).rfind("inproc://kv-sync-", 0), 0u) << first;
  EXPECT_STRNE(first, second);
  char tiny[12];
  EXPECT_FALSE(aZSys_NewInprocEndpoint("sync", tiny, sizeof tiny));
  EXPECT_FALSE(aZSys_NewInprocEndpoint(nullptr, first, sizeof first));
  EXPECT_FALSE(aZSys_NewInprocEndpoint("sync", nullptr, 0));
}

}  // namespace
