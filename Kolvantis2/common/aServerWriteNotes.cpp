// Sharing broker, inside: notes of byte writes not handed over whole (see aServerWriteNotes.h).
#include "aServerWriteNotes.h"

#include <iterator>

namespace kvserver {

void WriteNotes::place(Entry note, uint64_t at) {
  // The count breaks ties between equal times, so each note gets its own key in byAge_. For
  // example, two notes placed at 500 ms get {500,0} and {500,1}.
  note->second.age = {at, count_++};
  byAge_.emplace_hint(byAge_.end(), note->second.age, note);  // mostly the newest
}

void WriteNotes::boundClient(Entry added) {
  const std::string& identity = added->first.identity;
  Entry first = added;
  while (first != notes_.begin() && std::prev(first)->first.identity == identity) --first;
  size_t count = 0;
  Entry oldest = first;
  for (Entry note = first; note != notes_.end() && note->first.identity == identity; ++note) {
    ++count;
    if (note->second.age < oldest->second.age) oldest = note;
  }
  // Each add makes at most one note, so removing one note keeps the client within its bound.
  if (count > sMOST_NOTES_OF_A_CLIENT) remove(oldest);
}

void WriteNotes::add(const WriteKey& key, uint8_t lastSequence, uint64_t lastPieceMs) {
  const auto [note, made] = notes_.try_emplace(key);
  // The old age key is dropped before re-placing, so byAge_ keeps exactly one entry per note.
  if (!made) byAge_.erase(note->second.age);
  note->second.lastSequence = lastSequence;
  place(note, lastPieceMs);
  if (made) boundClient(note);
  if (notes_.size() > sMOST_NOTES) remove(byAge_.begin()->second);
}

void WriteNotes::took(Entry note, uint8_t sequence, uint64_t now) {
  note->second.lastSequence = sequence;
  byAge_.erase(note->second.age);
  place(note, now);
}

void WriteNotes::remove(Entry note) {
  // byAge_ is erased first, while the iterator still refers to a live note.
  byAge_.erase(note->second.age);
  notes_.erase(note);
}

void WriteNotes::expire(uint64_t now) {
  // With a note aged 1000, it ends once now exceeds 3000.
  while (!byAge_.empty() && byAge_.begin()->first.first + sPOOL_IDLE_MS < now)
    remove(byAge_.begin()->second);
}

void WriteNotes::clear() {
  byAge_.clear();
  notes_.clear();
}

size_t WriteNotes::ofClient(const std::string& identity) const {
  // Address zero and an all-zero key sort lowest, so lower_bound lands on this client's first
  // note.
  WriteKey first;
  first.identity = identity;
  size_t count = 0;
  for (auto note = notes_.lower_bound(first);
       note != notes_.end() && note->first.identity == identity; ++note)
    ++count;
  return count;
}

}  // namespace kvserver
