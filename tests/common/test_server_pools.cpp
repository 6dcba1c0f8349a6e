// The sharing broker's byte-string pools and long answers: a UEI byte write that a client
// sends in pieces reaches the module whole, with nothing of another client between its pieces,
// and is answered once; a write that is abandoned, broken, too long, over the bounds of pending
// writes, ended idle or whose place another client's write took reaches the module not at all
// and gets no answer; clients that hold every pending write give one up to a client that holds
// at least two fewer, and a write to a silent address keeps its place from a client holding as
// many; answers of several full-size pieces reach their client piece by piece, up to 900.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_test_support.h"

namespace {

using brokertest::BrokerOnModule;
using brokertest::Bytes;
using brokertest::ByteWrite;
using brokertest::Client;
using brokertest::Counting;
using brokertest::Echo;
using brokertest::kModule;
using brokertest::kNameOption;
using brokertest::kSilenceMs;
using brokertest::kSystemCommand;
using brokertest::NameGet;
using brokertest::NameSetAck;
using brokertest::Packet;

constexpr size_t kChunk = 24;           // value bytes in a full piece
constexpr size_t kFullPieceBytes = 30;  // a full piece as a frame
constexpr uint8_t kPowerOption = 31;    // another writable byte string of the system entity
constexpr size_t kMostPieces = 900;     // of a pooled write, and of an answer
constexpr int kPoolIdleMs = 2000;       // a pool ends after this long without a piece
constexpr int kPastPoolIdleMs = kPoolIdleMs + 500;
constexpr size_t kOtherClientEvery = 25;   // pieces between two requests of the other client
constexpr size_t kMostPoolsOfAClient = 8;  // pending writes the broker keeps for one client
constexpr size_t kMostPools = 64;          // ... and for all clients
constexpr uint8_t kSerialOption = 9;       // the system entity's serial number
constexpr uint8_t kSequenceError = 21;     // the module's answer to a piece out of sequence

// A value of that many full pieces and a last one with `rest` bytes.
Bytes ValueOf(size_t fullPieces, size_t rest, uint8_t first = 1) {
  return Counting(fullPieces * kChunk + rest, first);
}

std::vector<Bytes> Slice(const std::vector<Bytes>& pieces, size_t from, size_t to) {
  return {pieces.begin() + static_cast<std::ptrdiff_t>(from),
          pieces.begin() + static_cast<std::ptrdiff_t>(to)};
}

Bytes PowerSetAck() { return Packet(kModule, {kSystemCommand, kPowerOption | 0xC0, 0}); }
Bytes NameSetError(uint8_t code) {
  return Packet(kModule, {kSystemCommand, kNameOption | 0xC0, 0x80, code});
}
Bytes SerialGet() { return Packet(kModule, {kSystemCommand, kSerialOption | 0x40, 0x20}); }
Bytes SerialAnswer() {
  const uint32_t serial = brokertest::kSerial;
  return Packet(kModule, {kSystemCommand, kSerialOption, 0, static_cast<uint8_t>(serial >> 24),
                          static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 8),
                          static_cast<uint8_t>(serial)});
}

class BrokerPools : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.ready()) << broker_.error(); }
  void* context() const { return broker_.context(); }
  uint16_t port() const { return broker_.port(); }

  // The module's name as the client reads it back through the broker.
  Bytes readName(Client& client, size_t pieces) {
    client.send(NameGet());
    return brokertest::StringOf(client.receiveMany(pieces));
  }
  // True when the module received the pieces one right after the other.
  bool moduleGotWhole(const std::vector<Bytes>& pieces) {
    if (!broker_.moduleGot(pieces.back())) return false;
    const std::vector<Bytes> received = broker_.receivedFrom(pieces.front());
    return received.size() >= pieces.size() && Slice(received, 0, pieces.size()) == pieces;
  }
  // True when the module received none of the pieces (checked once a later request of the
  // client was answered, so that they would have arrived).
  bool moduleGotNone(const std::vector<Bytes>& pieces) {
    const std::vector<kvsim::Record> records = broker_.sim().dump();
    for (const Bytes& piece : pieces) {
      if (kvsim::countRecords(records, kvsim::Direction::In, piece) != 0) return false;
    }
    return true;
  }

  BrokerOnModule broker_;
};

TEST_F(BrokerPools, ALongWriteReachesTheModuleWholeAndGetsItsOneAnswer) {
  // 200 full pieces (sequence numbers 0 to 127, then 0 to 71) and a short last one.
  const Bytes value = ValueOf(200, 5);
  const std::vector<Bytes> pieces = ByteWrite(kSystemCommand, kNameOption, 0, value);
  ASSERT_EQ(pieces.size(), 201u);
  Client writer(context(), port());
  Client other(context(), port());
  for (size_t i = 0; i < pieces.size(); ++i) {
    writer.send(pieces[i]);
    if (i % kOtherClientEvery == 0) {
      other.send(Echo(2, static_cast<uint8_t>(i)));
      EXPECT_EQ(other.receive(), Echo(2, static_cast<uint8_t>(i)));
    }
  }
  EXPECT_EQ(writer.receive(), NameSetAck());
  EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(moduleGotWhole(pieces));

  // Read back: an answer of 201 pieces, each its own frame.
  EXPECT_EQ(readName(writer, pieces.size()), value);
  EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
  EXPECT_EQ(writer.multipartMessages(), 0);
}

TEST_F(BrokerPools, AnAnswerOfFourPiecesReachesItsClientAsFourFrames) {
  const Bytes value = ValueOf(3, 8);
  ASSERT_TRUE(broker_.sim().command("UEISET 3:0:32 " + brokertest::Hex(value)));
  Client reader(context(), port());
  Client other(context(), port());
  reader.send(NameGet());
  other.send(Echo(2));
  const std::vector<Bytes> answer = reader.receiveMany(4);
  ASSERT_EQ(answer.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answer[i].size(), kFullPieceBytes);
    EXPECT_NE(answer[i].back() & 0x80, 0) << "piece " << i << " says more follow";
  }
  EXPECT_EQ(answer[3].back(), 3) << "the last piece, number 3, says none follow";
  EXPECT_EQ(brokertest::StringOf(answer), value);
  EXPECT_EQ(other.receive(), Echo(2));
  EXPECT_TRUE(reader.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(other.receiveFor(kSilenceMs).empty());
}

// An abandoned write's pending write ends after 2 s without a piece, and the note of it after
// 2 s more. A new write of several pieces ends the note at once; a one-piece set to the same
// key while the note lasts is taken for the abandoned write's last piece and swallowed.
TEST_F(BrokerPools, AnAbandonedWriteReachesNothingAndItsClientGoesOn) {
  struct Case {
    const char* what;
    int waitMs;  // after the abandoned write's last piece
    Bytes value;
    bool answered;
  };
  const Case cases[] = {
      {"a write of several pieces once the pending write ended", kPastPoolIdleMs,
       ValueOf(2, 3, 0x70), true},
      {"a one-piece set once the note of it ended too", kPastPoolIdleMs + kPoolIdleMs, {7, 8, 9},
       true},
      {"a one-piece set while the note lasts", kPastPoolIdleMs, {4, 5, 6}, false},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::vector<Bytes> pieces =
        ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(9, 4, static_cast<uint8_t>(k)));
    Client writer(context(), port());
    Client other(context(), port());
    writer.sendEach(Slice(pieces, 0, 5));
    other.send(Echo(2));
    EXPECT_EQ(other.receive(), Echo(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));

    const std::vector<Bytes> fresh = ByteWrite(kSystemCommand, kNameOption, 0, c.value);
    writer.sendEach(fresh);
    if (c.answered) {
      EXPECT_EQ(writer.receive(), NameSetAck());
      EXPECT_TRUE(moduleGotWhole(fresh));
      EXPECT_EQ(readName(writer, fresh.size()), c.value);
    } else {
      writer.send(Echo(1));
      EXPECT_EQ(writer.receive(), Echo(1)) << "the set got no answer";
      EXPECT_TRUE(moduleGotNone(fresh));
    }
    EXPECT_TRUE(moduleGotNone(Slice(pieces, 0, 5)));
  }
}

// Broken at piece 50 of 201: the rest, its second run of sequence numbers from 0 included, is
// swallowed up to the last piece.
TEST_F(BrokerPools, APieceOutOfSequenceDropsTheWholeWrite) {
  const std::vector<Bytes> pieces = ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(200, 5));
  Client writer(context(), port());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 50) writer.send(pieces[i]);
  }
  writer.send(Echo(1));
  EXPECT_EQ(writer.receive(), Echo(1));
  EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(moduleGotNone(pieces));

  const std::vector<Bytes> next = ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(2, 3, 0x40));
  writer.sendEach(next);
  EXPECT_EQ(writer.receive(), NameSetAck());
  EXPECT_TRUE(moduleGotWhole(next));
}

TEST_F(BrokerPools, ANewFirstPieceReplacesThePendingWrite) {
  const std::vector<Bytes> abandoned = ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(4, 1));
  const std::vector<Bytes> written = ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(3, 2, 0x80));
  Client writer(context(), port());
  writer.sendEach(Slice(abandoned, 0, 3));
  writer.sendEach(written);
  EXPECT_EQ(writer.receive(), NameSetAck());
  EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(moduleGotWhole(written));
  EXPECT_TRUE(moduleGotNone(Slice(abandoned, 0, 3)));
}

TEST_F(BrokerPools, OtherRequestsOfTheClientGoOnWhileItsWritesArePending) {
  const std::vector<Bytes> name = ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(5, 6));
  const std::vector<Bytes> power = ByteWrite(kSystemCommand, kPowerOption, 0, ValueOf(3, 1, 0x90));
  Client writer(context(), port());
  writer.sendEach(Slice(name, 0, 3));
  writer.send(Echo(1));
  EXPECT_EQ(writer.receive(), Echo(1)) << "answered while the write waits for its rest";
  writer.sendEach(Slice(power, 0, 2));
  writer.sendEach(Slice(name, 3, name.size()));
  EXPECT_EQ(writer.receive(), NameSetAck());
  writer.sendEach(Slice(power, 2, power.size()));
  EXPECT_EQ(writer.receive(), PowerSetAck());
  EXPECT_TRUE(moduleGotWhole(name));
  EXPECT_TRUE(moduleGotWhole(power));
}

TEST_F(BrokerPools, AWriteOfMoreThan900PiecesIsDroppedAndOneOf900Passes) {
  Client writer(context(), port());
  const std::vector<Bytes> tooLong =
      ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(kMostPieces, 1));
  ASSERT_EQ(tooLong.size(), kMostPieces + 1);
  writer.sendEach(tooLong);
  writer.send(Echo(1));
  EXPECT_EQ(writer.receive(), Echo(1));
  EXPECT_TRUE(moduleGotNone(Slice(tooLong, 0, 3)));

  const std::vector<Bytes> longest =
      ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(kMostPieces - 1, 1, 0x33));
  ASSERT_EQ(longest.size(), kMostPieces);
  writer.sendEach(longest);
  EXPECT_EQ(writer.receive(), NameSetAck());
  EXPECT_TRUE(moduleGotWhole(longest));
}

// A continuing piece that no pending write takes (its first piece never came, or its write
// ended after 2 s without a piece and the note of it after 2 s more) is swallowed: the module's
// answer to it would go to the next request's client. The write's last piece is a request of
// its own, answered to its sender.
TEST_F(BrokerPools, AContinuingPieceOfNoPendingWriteIsSwallowed) {
  constexpr int kRounds = 3;
  const std::vector<Bytes> pieces = ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(9, 4));
  struct Case {
    const char* what;
    bool firstPieceSent;  // and its write ended
    size_t lone;          // the continuing piece sent
  };
  const Case cases[] = {
      {"its first piece never came", false, 5},
      {"its write and the note of it ended without a piece for 4 s", true, 1},
  };
  Client writer(context(), port());
  Client asker(context(), port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < kRounds; ++round) {
      if (c.firstPieceSent) {
        writer.send(pieces[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPastPoolIdleMs + kPoolIdleMs));
      }
      writer.send(pieces[c.lone]);
      asker.send(SerialGet());
      EXPECT_EQ(asker.receive(), SerialAnswer()) << "round " << round;
      EXPECT_TRUE(asker.receiveFor(kSilenceMs).empty());
      writer.send(pieces.back());
      EXPECT_EQ(writer.receive(), NameSetError(kSequenceError));
      EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
    }
    EXPECT_EQ(broker_.moduleCount(pieces[0]), 0u);
    EXPECT_EQ(broker_.moduleCount(pieces[c.lone]), 0u);
  }
}

// When the pending writes are at their bounds (8 of one client, 64 in all), a first piece
// starts one only in the place of a pending write of a client that holds at least two more than
// its own: the newest of the client holding the most gives way, and the rest of that write, its
// last piece included, is swallowed. Otherwise it starts none, and the rest of its write, its
// last piece included, is swallowed too: nothing of it reaches the module and it gets no
// answer. Once a pending write is complete another may start.
TEST_F(BrokerPools, AFirstPieceOverTheBoundsTakesOnlyAPendingWriteOfAClientHoldingTwoMore) {
  struct Case {
    const char* what;
    size_t fillers;    // clients with pending writes
    size_t poolsEach;  // the pending writes of each
    bool writerFills;  // the writer is the first of them
    bool takesAPlace;  // the writer's write starts, in the place of the last filler's newest
  };
  const Case cases[] = {
      {"8 of its client", 1, kMostPoolsOfAClient, true, false},
      {"64 of all clients, one each", kMostPools, 1, false, false},
      {"64 of all clients, 8 each", kMostPools / kMostPoolsOfAClient, kMostPoolsOfAClient, false,
       true},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    // The pending writes: the power configuration's, which the first filler completes later,
    // and writes to options that the module never sees.
    const std::vector<Bytes> power =
        ByteWrite(kSystemCommand, kPowerOption, 0, ValueOf(2, 1, static_cast<uint8_t>(0x60 + k)));
    std::vector<std::vector<Bytes>> writes{power};
    for (uint8_t option = 0; writes.size() < c.poolsEach; ++option)
      writes.push_back(ByteWrite(kSystemCommand, option, 0, ValueOf(2, 1)));
    std::vector<std::unique_ptr<Client>> fillers;
    for (size_t i = 0; i < c.fillers; ++i)
      fillers.push_back(std::make_unique<Client>(context(), port()));
    auto other = std::make_unique<Client>(context(), port());
    Client& writer = c.writerFills ? *fillers[0] : *other;
    for (auto& filler : fillers) {
      for (const std::vector<Bytes>& write : writes) filler->send(write[0]);
      // Answered once the broker took the pieces sent before it.
      filler->send(Echo(9));
      ASSERT_EQ(filler->receive(), Echo(9));
    }

    const std::vector<Bytes> over =
        ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(2, 3, static_cast<uint8_t>(0x20 + k)));
    writer.sendEach(over);
    if (c.takesAPlace) {
      EXPECT_EQ(writer.receive(), NameSetAck());
      EXPECT_TRUE(moduleGotWhole(over));
      // The rest of the write that gave way reaches nothing, its last piece neither.
      Client& gaveWay = *fillers.back();
      const std::vector<Bytes>& newest = writes.back();
      gaveWay.sendEach(Slice(newest, 1, newest.size()));
      gaveWay.send(Echo(8));
      EXPECT_EQ(gaveWay.receive(), Echo(8));
      EXPECT_TRUE(moduleGotNone(newest));
    } else {
      writer.send(Echo(7));
      EXPECT_EQ(writer.receive(), Echo(7)) << "the write got no answer";
      EXPECT_TRUE(moduleGotNone(over));
    }

    fillers[0]->sendEach(Slice(power, 1, power.size()));
    EXPECT_EQ(fillers[0]->receive(), PowerSetAck());
    EXPECT_TRUE(moduleGotWhole(power));
    const std::vector<Bytes> within =
        ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(2, 3, static_cast<uint8_t>(0x40 + k)));
    writer.sendEach(within);
    EXPECT_EQ(writer.receive(), NameSetAck());
    EXPECT_TRUE(moduleGotWhole(within));
    EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
    // The pending writes end before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPastPoolIdleMs));
  }
}

// Clients that keep all 64 pending writes taken, 8 each, sending their first pieces again and
// again (each starts its write anew): a writer with none still gets each of its writes to the
// module whole, in the place of one of theirs, and reads its value back.
TEST_F(BrokerPools, AWriterTakesAPlaceOfClientsThatKeepEveryPendingWrite) {
  constexpr auto kAgain = std::chrono::milliseconds(100);
  std::vector<Bytes> firstPieces;
  for (uint8_t option = 0; firstPieces.size() < kMostPoolsOfAClient; ++option)
    firstPieces.push_back(ByteWrite(kSystemCommand, option, 0, ValueOf(2, 1))[0]);
  // Made on this thread, before the flood (see Flooders in the answers' tests).
  std::vector<std::unique_ptr<Client>> keepers;
  for (size_t i = 0; i < kMostPools / kMostPoolsOfAClient; ++i)
    keepers.push_back(std::make_unique<Client>(context(), port()));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load()) {
      for (auto& keeper : keepers) keeper->sendEach(firstPieces);
      std::this_thread::sleep_for(kAgain);
    }
  });
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop.store(true);
      thread.join();
    }
  } joined{stop, flood};
  std::this_thread::sleep_for(2 * kAgain);

  constexpr int kWrites = 6;
  Client writer(context(), port());
  int readBack = 0;
  for (int n = 0; n < kWrites; ++n) {
    const Bytes value = Counting(60, static_cast<uint8_t>(0x10 * n));
    writer.sendEach(ByteWrite(kSystemCommand, kNameOption, 0, value));
    const std::optional<Bytes> answer = writer.receive();
    if (answer == NameSetAck() && readName(writer, 3) == value) ++readBack;
  }
  EXPECT_EQ(readBack, kWrites) << "writes read back right";
}

// A pending write that gave way keeps swallowing the rest of its write while its pieces come,
// however many pending writes give way after it: nothing of it reaches the module and it gets
// no answer; not its last piece, even where that one is numbered 0 after 128 pieces, and not a
// piece after sequence number 127 that looks like a first piece while a pending write is free.
TEST_F(BrokerPools, AWriteThatGaveWayReachesNothingHoweverManyGiveWayAfterIt) {
  constexpr size_t kFillers = kMostPools - 3;  // one pending write each
  constexpr size_t kMoreGivingWay = 64;
  struct Case {
    const char* what;
    size_t pieces;
  };
  const Case cases[] = {
      {"70 pieces", 70},
      {"129 pieces, the last numbered 0", 129},
      {"130 pieces, the one after number 127 looks like a first piece", 130},
  };
  // The victim's writes, a new key each time: options 0 to 4 (none of them a byte string the
  // module keeps), indexes 0 to 15.
  const auto victimWrite = [](size_t i) {
    return ByteWrite(kSystemCommand, static_cast<uint8_t>(i / 16), static_cast<uint8_t>(i % 16),
                     ValueOf(2, 1));
  };
  const std::vector<Bytes> filling = ByteWrite(kSystemCommand, 5, 0, ValueOf(2, 1));
  const std::vector<Bytes> power = ByteWrite(kSystemCommand, kPowerOption, 0, ValueOf(1, 2));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::vector<Bytes> name = ByteWrite(kSystemCommand, kNameOption, 0,
                                              ValueOf(c.pieces - 1, 5, static_cast<uint8_t>(k)));
    ASSERT_EQ(name.size(), c.pieces);
    std::vector<std::unique_ptr<Client>> fillers;
    for (size_t i = 0; i < kFillers; ++i) {
      fillers.push_back(std::make_unique<Client>(context(), port()));
      fillers.back()->send(filling[0]);
      fillers.back()->send(Echo(9));
    }
    for (auto& filler : fillers) ASSERT_EQ(filler->receive(), Echo(9));
    // The writer holds two pending writes, the name's the newest; the victim one. Only the
    // writer holds two: the taker's first piece takes the name's place.
    Client writer(context(), port());
    Client victim(context(), port());
    Client taker(context(), port());
    victim.send(victimWrite(0)[0]);
    victim.send(Echo(6));
    ASSERT_EQ(victim.receive(), Echo(6));
    writer.send(ByteWrite(kSystemCommand, 6, 0, ValueOf(2, 1))[0]);
    writer.send(name[0]);
    writer.send(Echo(5));
    ASSERT_EQ(writer.receive(), Echo(5));
    // Each round the taker's write takes a place and completes; the victim starts another
    // write in the place it left and then holds two, the only one to, until the last round.
    for (size_t round = 0; round <= kMoreGivingWay; ++round) {
      if (round > 0) writer.send(name[round]);  // swallowed, and the note lives on
      taker.sendEach(power);
      ASSERT_EQ(taker.receive(), PowerSetAck()) << "round " << round;
      if (round == kMoreGivingWay) break;
      victim.send(victimWrite(round + 1)[0]);
      victim.send(Echo(6));
      ASSERT_EQ(victim.receive(), Echo(6)) << "round " << round;
    }
    writer.sendEach(Slice(name, kMoreGivingWay + 1, name.size()));
    writer.send(Echo(5));
    EXPECT_EQ(writer.receive(), Echo(5)) << "the write got no answer";
    EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
    EXPECT_TRUE(moduleGotNone(name));
    // The pending writes end before the next case.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPastPoolIdleMs));
  }
}

// A write whose pending write ended after 2 s without a piece reaches the module in no part
// when its rest comes within 2 s more: its last piece is swallowed too, and gets no answer.
TEST_F(BrokerPools, AWriteWhosePendingWriteEndedIdleReachesNothing) {
  const std::vector<Bytes> pieces = ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(3, 4));
  Client writer(context(), port());
  writer.sendEach(Slice(pieces, 0, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(kPastPoolIdleMs));
  writer.sendEach(Slice(pieces, 2, pieces.size()));
  writer.send(Echo(1));
  EXPECT_EQ(writer.receive(), Echo(1)) << "the write got no answer";
  EXPECT_TRUE(writer.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(moduleGotNone(pieces));
}

// Many writers at once, more than the pending writes hold: each write either reaches the
// module whole and is acknowledged, or reaches it in no part and gets no answer.
TEST_F(BrokerPools, OfManyWritersAtOnceEachWriteReachesTheModuleWholeOrNotAtAll) {
  constexpr size_t kWriters = 100;
  std::vector<std::unique_ptr<Client>> writers;
  std::vector<std::vector<Bytes>> writes;
  for (size_t i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<Client>(context(), port()));
    writes.push_back(
        ByteWrite(kSystemCommand, kNameOption, 0, ValueOf(9, kChunk, static_cast<uint8_t>(i))));
  }
  // All at once: each piece of every writer before the next piece of any.
  for (size_t piece = 0; piece < writes[0].size(); ++piece) {
    for (size_t i = 0; i < kWriters; ++i) writers[i]->send(writes[i][piece]);
  }
  for (size_t i = 0; i < kWriters; ++i) writers[i]->send(Echo(static_cast<uint8_t>(i)));
  std::vector<bool> acknowledged(kWriters, false);
  size_t spoiled = 0;
  for (size_t i = 0; i < kWriters; ++i) {
    // What comes before the writer's echo answers its write.
    for (;;) {
      const std::optional<Bytes> frame = writers[i]->receive();
      ASSERT_TRUE(frame.has_value()) << "writer " << i;
      if (*frame == Echo(static_cast<uint8_t>(i))) break;
      if (*frame == NameSetAck() && !acknowledged[i] && moduleGotWhole(writes[i]))
        acknowledged[i] = true;
      else
        ++spoiled;
    }
  }
  EXPECT_EQ(spoiled, 0u) << "answers that are no acknowledgement of a whole write";
  EXPECT_GE(std::count(acknowledged.begin(), acknowledged.end(), true), 1);
  // The module got the last piece of the acknowledged writes only (each checked once the
  // writer's echo, sent after it, came back).
  for (size_t i = 0; i < kWriters; ++i) {
    EXPECT_EQ(broker_.moduleCount(writes[i].back()), acknowledged[i] ? 1u : 0u) << "writer " << i;
  }
}

// All pending writes are taken, one each, a writer's to a module behind the router that nobody
// has heard yet (a silent address): a client holding as many does not take its place, and the
// write reaches that module whole and reads back.
TEST(BrokerPoolsSilent, AWriteToASilentAddressKeepsItsPlaceFromAClientHoldingAsMany) {
  constexpr uint8_t kQuiet = 12;
  BrokerOnModule broker({"--behind", "12:00B0C00C"});
  ASSERT_TRUE(broker.ready()) << broker.error();
  const Bytes value = Counting(60, 0x51);
  const std::vector<Bytes> write = ByteWrite(kSystemCommand, kNameOption, 0, value, kQuiet);
  Client writer(broker.context(), broker.port());
  writer.send(write[0]);
  writer.send(Echo(4));
  ASSERT_EQ(writer.receive(), Echo(4));
  const std::vector<Bytes> filling = ByteWrite(kSystemCommand, 5, 0, ValueOf(2, 1));
  std::vector<std::unique_ptr<Client>> fillers;
  for (size_t i = 0; i + 1 < kMostPools; ++i) {
    fillers.push_back(std::make_unique<Client>(broker.context(), broker.port()));
    fillers.back()->send(filling[0]);
    fillers.back()->send(Echo(9));
  }
  for (auto& filler : fillers) ASSERT_EQ(filler->receive(), Echo(9));
  // A first piece to the module, which answers, of a client holding one as the writer does.
  fillers[0]->sendEach(ByteWrite(kSystemCommand, kPowerOption, 0, ValueOf(1, 2)));
  fillers[0]->send(Echo(8));
  EXPECT_EQ(fillers[0]->receive(), Echo(8));

  writer.sendEach(Slice(write, 1, write.size()));
  EXPECT_EQ(writer.receive(), Packet(kQuiet, {kSystemCommand, kNameOption | 0xC0, 0}));
  writer.send(Packet(kQuiet, {kSystemCommand, kNameOption | 0x40, 0x20}));
  EXPECT_EQ(brokertest::StringOf(writer.receiveMany(3)), value);
}

// A longer answer would overflow a client link's input queue: its client gets the first 900
// pieces, and the rest never reaches the next request's client.
TEST_F(BrokerPools, AnAnswerStopsAfter900Pieces) {
  const Bytes value = ValueOf(kMostPieces + 1, 3);
  ASSERT_TRUE(broker_.sim().command("UEISET 3:0:32 " + brokertest::Hex(value)));
  Client reader(context(), port());
  Client other(context(), port());
  reader.send(NameGet());
  const std::vector<Bytes> answer = reader.receiveMany(kMostPieces);
  ASSERT_EQ(answer.size(), kMostPieces);
  EXPECT_EQ(brokertest::StringOf(answer),
            Bytes(value.begin(), value.begin() + kMostPieces * kChunk));
  other.send(Echo(2));
  EXPECT_EQ(other.receive(), Echo(2));
  EXPECT_TRUE(reader.receiveFor(kSilenceMs).empty());
  EXPECT_TRUE(other.receiveFor(kSilenceMs).empty());
}

}  // namespace
