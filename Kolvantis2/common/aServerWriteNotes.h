// Sharing broker, inside: notes of byte writes that the broker does not hand over whole (their
// first piece was refused, or their pending write gave way or ended idle). A note swallows the
// rest of its write, its last piece too, so that nothing of such a write reaches the module
// while the note lasts; it ends by age or at a bound, after which the broker no longer knows
// the write.
// Broker thread only. Every operation costs a logarithm of the notes' number at most: a note
// is found by client, module and key; a client's notes lie side by side in that order (at most
// sMOST_NOTES_OF_A_CLIENT + 1 of them are ever looked at); notes end by age from the front of
// an order of their last pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kvserver {

// The bytes of a byte write's key (command, option, index).
constexpr uint8_t sPOOL_KEY_BYTES = 3;
// ms without a piece that end a pending write, and a note.
constexpr uint64_t sPOOL_IDLE_MS = 2000;
// Notes of one client; past that, that client's note that would end first by age ends.
constexpr size_t sMOST_NOTES_OF_A_CLIENT = 16;
// Notes of all clients; past that, the note that would end first by age ends.
constexpr size_t sMOST_NOTES = 65536;

// One client's write to one module's key.
struct WriteKey {
  std::string identity;
  uint8_t address = 0;
  std::array<uint8_t, sPOOL_KEY_BYTES> key{};

  // A client's writes side by side.
  bool operator<(const WriteKey& other) const {
    if (const int order = identity.compare(other.identity); order != 0) return order < 0;
    if (address != other.address) return address < other.address;
    return key < other.key;
  }
  bool operator==(const WriteKey& other) const {
    return address == other.address && key == other.key && identity == other.identity;
  }
};

class WriteNotes {
 public:
  // When a note took its last piece (monotonic ms), and a count that orders equal times.
  using Age = std::pair<uint64_t, uint64_t>;
  struct Note {
    uint8_t lastSequence = 0;  // of the last piece swallowed (the first piece's at the start)
    Age age;
  };
  using Notes = std::map<WriteKey, Note>;
  using Entry = Notes::iterator;

  // The note of this write; end() when there is none.
  Entry find(const WriteKey& key) { return notes_.find(key); }
  Entry end() { return notes_.end(); }

  // A write's rest is to be swallowed from now on; its last piece so far had this sequence
  // number. The note is dated at lastPieceMs (the broker gives the time of that piece, of the
  // giving way, or for a write that went idle its last piece's plus sPOOL_IDLE_MS); each piece
  // it takes dates it anew. A note of the same write is replaced. Past a bound, the client's
  // (or of all) note that would end first by age ends.
  void add(const WriteKey& key, uint8_t lastSequence, uint64_t lastPieceMs);
  // A piece of the note's write came and was swallowed.
  void took(Entry note, uint8_t sequence, uint64_t now);
  // The note ends (its write's last piece came, or its first piece again).
  void remove(Entry note);
  // Notes without a piece for longer than sPOOL_IDLE_MS end.
  void expire(uint64_t now);
  void clear();

  size_t size() const { return notes_.size(); }
  size_t ofClient(const std::string& identity) const;

 private:
  void place(Entry note, uint64_t at);  // in the age order, at this time
  // Past its bound, the client's note that would end first by age ends.
  void boundClient(Entry added);

  Notes notes_;
  std::map<Age, Entry> byAge_;  // all notes, oldest last piece first
  uint64_t count_ = 0;          // of placings, to order equal times
};

}  // namespace kvserver
