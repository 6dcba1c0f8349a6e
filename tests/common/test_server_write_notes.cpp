// The sharing broker's notes of byte writes it does not hand over whole: a note is found by its
// client, module and key until its write ends or it goes 2 s without a piece; a client keeps at
// most 16 and all clients at most 65536, and past a bound the note whose last piece is oldest
// ends (of that client, or of all), so that a note that keeps taking pieces stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "aServerWriteNotes.h"

namespace {

using kvserver::sMOST_NOTES;
using kvserver::sMOST_NOTES_OF_A_CLIENT;
using kvserver::sPOOL_IDLE_MS;
using kvserver::WriteKey;
using kvserver::WriteNotes;

constexpr uint64_t kStart = 1000000;  // ms, an arbitrary monotonic time
constexpr uint8_t kModule = 2;

WriteKey Write(const std::string& identity, uint8_t option, uint8_t address = kModule) {
  WriteKey key;
  key.identity = identity;
  key.address = address;
  key.key = {3, static_cast<uint8_t>(option | 0x80), 0x20};
  return key;
}

bool Has(WriteNotes& notes, const WriteKey& key) { return notes.find(key) != notes.end(); }

TEST(WriteNotes, ANoteIsFoundByItsClientModuleAndKeyAloneAndKeepsItsLastSequence) {
  WriteNotes notes;
  notes.add(Write("a", 32), 5, kStart);
  EXPECT_TRUE(Has(notes, Write("a", 32)));
  EXPECT_FALSE(Has(notes, Write("b", 32))) << "another client";
  EXPECT_FALSE(Has(notes, Write("a", 31))) << "another key";
  EXPECT_FALSE(Has(notes, Write("a", 32, 4))) << "another module";
  notes.took(notes.find(Write("a", 32)), 6, kStart + 1);
  EXPECT_EQ(notes.find(Write("a", 32))->second.lastSequence, 6);

  notes.add(Write("a", 32), 0, kStart + 2);  // the same write again: replaced, not doubled
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.ofClient("a"), 1u);
  notes.remove(notes.find(Write("a", 32)));
  EXPECT_EQ(notes.size(), 0u);
  EXPECT_EQ(notes.ofClient("a"), 0u);
}

TEST(WriteNotes, ANoteEndsAfter2sWithoutAPieceAndEachPieceGivesItAnother2s) {
  WriteNotes notes;
  notes.add(Write("a", 1), 0, kStart);
  notes.add(Write("a", 2), 0, kStart);
  notes.took(notes.find(Write("a", 2)), 1, kStart + sPOOL_IDLE_MS);
  notes.expire(kStart + sPOOL_IDLE_MS);
  EXPECT_TRUE(Has(notes, Write("a", 1))) << "2 s to the ms: not yet";
  notes.expire(kStart + sPOOL_IDLE_MS + 1);
  EXPECT_FALSE(Has(notes, Write("a", 1)));
  EXPECT_TRUE(Has(notes, Write("a", 2)));
  notes.expire(kStart + 2 * sPOOL_IDLE_MS + 1);
  EXPECT_EQ(notes.size(), 0u);
  EXPECT_EQ(notes.ofClient("a"), 0u);
}

// A note made with a last piece older than others (a pending write that ended idle) ends first.
TEST(WriteNotes, NotesEndInTheOrderOfTheirLastPieceNotOfTheirMaking) {
  WriteNotes notes;
  notes.add(Write("a", 1), 0, kStart + 500);
  notes.add(Write("b", 1), 0, kStart);
  notes.expire(kStart + sPOOL_IDLE_MS + 1);
  EXPECT_FALSE(Has(notes, Write("b", 1)));
  EXPECT_TRUE(Has(notes, Write("a", 1)));
}

TEST(WriteNotes, PastItsBoundAClientLosesItsNoteWhoseLastPieceIsOldest) {
  WriteNotes notes;
  notes.add(Write("other", 0), 0, kStart);
  for (uint8_t option = 0; option < sMOST_NOTES_OF_A_CLIENT; ++option)
    notes.add(Write("a", option), 0, kStart + 1 + option);
  notes.took(notes.find(Write("a", 0)), 1, kStart + 100);  // its oldest takes a piece
  notes.add(Write("a", sMOST_NOTES_OF_A_CLIENT), 0, kStart + 101);
  EXPECT_EQ(notes.ofClient("a"), sMOST_NOTES_OF_A_CLIENT);
  EXPECT_FALSE(Has(notes, Write("a", 1)));
  EXPECT_TRUE(Has(notes, Write("a", 0)));
  EXPECT_TRUE(Has(notes, Write("a", sMOST_NOTES_OF_A_CLIENT)));
  EXPECT_TRUE(Has(notes, Write("other", 0))) << "older, but another client's";
}

TEST(WriteNotes, PastTheBoundOfAllTheNoteWhoseLastPieceIsOldestEnds) {
  WriteNotes notes;
  const size_t clients = sMOST_NOTES / sMOST_NOTES_OF_A_CLIENT;
  uint64_t now = kStart;
  for (size_t c = 0; c < clients; ++c) {
    for (uint8_t option = 0; option < sMOST_NOTES_OF_A_CLIENT; ++option)
      notes.add(Write(std::to_string(c), option), 0, now++);
  }
  ASSERT_EQ(notes.size(), sMOST_NOTES);
  notes.took(notes.find(Write("0", 0)), 1, now++);  // the oldest takes a piece
  notes.add(Write("new", 0), 0, now++);
  EXPECT_EQ(notes.size(), sMOST_NOTES);
  EXPECT_TRUE(Has(notes, Write("0", 0)));
  EXPECT_FALSE(Has(notes, Write("0", 1)));
  EXPECT_TRUE(Has(notes, Write("new", 0)));
  EXPECT_EQ(notes.ofClient("0"), sMOST_NOTES_OF_A_CLIENT - 1);
}

}  // namespace
