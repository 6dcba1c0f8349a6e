// Sharing broker, inside: notes of byte writes not handed over whole (see aServerWriteNotes.h).
#include "aServerWriteNotes.h"

namespace kvserver {

void WriteNotes::place(Entry note, uint64_t at) {
  note->second.age = {at, count_++};
  byAge_.emplace(note->second.age, note);
  byClient_[note->first.identity].emplace(note->second.age, note);
}

void WriteNotes::unplace(Entry note) {
  byAge_.erase(note->second.age);
  const auto client = byClient_.find(note->first.identity);
  if (client == byClient_.end()) return;
  client->second.erase(note->second.age);
  if (client->second.empty()) byClient_.erase(client);
}

void WriteNotes::add(const WriteKey& key, uint8_t lastSequence, uint64_t lastPieceMs) {
  const Entry known = notes_.find(key);
  if (known != notes_.end()) remove(known);
  const Entry note = notes_.emplace(key, Note{lastSequence, {}}).first;
  place(note, lastPieceMs);
  const Order& ofClient = byClient_[key.identity];
  if (ofClient.size() > sMOST_NOTES_OF_A_CLIENT) remove(ofClient.begin()->second);
  if (notes_.size() > sMOST_NOTES) remove(byAge_.begin()->second);
}

void WriteNotes::took(Entry note, uint8_t sequence, uint64_t now) {
  note->second.lastSequence = sequence;
  unplace(note);
  place(note, now);
}

void WriteNotes::remove(Entry note) {
  unplace(note);
  notes_.erase(note);
}

void WriteNotes::expire(uint64_t now) {
  while (!byAge_.empty() && byAge_.begin()->first.first + sPOOL_IDLE_MS < now)
    remove(byAge_.begin()->second);
}

void WriteNotes::clear() {
  byAge_.clear();
  byClient_.clear();
  notes_.clear();
}

size_t WriteNotes::ofClient(const std::string& identity) const {
  const auto client = byClient_.find(identity);
  return client == byClient_.end() ? 0 : client->second.size();
}

}  // namespace kvserver
