/*
 * Keeps the file names of a thousand slots in two forms: a bit for a name that is exactly the
 * slot's digits plus a usual extension, and the whole string in a map for others. UsualBit makes
 * that choice for Add and Remove alike, so a name is removed from the form it was added in. Names
 * turns the bits back into strings. Slots above 999 hold nothing.
 */
#include "store/leaf_names.h"

#include <algorithm>

namespace fsrv {

namespace {

// An entry's position is its bit number in usual_, so eight entries are the limit of the uint8_t.
constexpr const char* kUsual[] = {".fsf", ".mail", ".http", ".icq"};

// "NNN" of a slot below 1000.
std::string Digits(uint16_t slot) {
  return {char('0' + slot / 100), char('0' + slot / 10 % 10), char('0' + slot % 10)};
}

// The bit of a usual name of `slot`, or 0.
uint8_t UsualBit(uint16_t slot, const std::string& name) {
  if (name.size() < 5 || slot > 999) return 0;
  if (name.compare(0, 3, Digits(slot)) != 0) return 0;
  // For slot 12, "012.http" matches at i = 2 and gives 1 << 2 = 4.
  for (size_t i = 0; i < std::size(kUsual); ++i)
    if (name.compare(3, std::string::npos, kUsual[i]) == 0) return uint8_t(1u << i);
  return 0;
}

}  // namespace

void TLeafNames::Add(uint16_t slot, const std::string& name) {
  if (slot > 999) return;
  if (const uint8_t bit = UsualBit(slot, name)) {
    usual_[slot] |= bit;
    return;
  }
  auto& names = other_[slot];
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void TLeafNames::Remove(uint16_t slot, const std::string& name) {
  if (slot > 999) return;
  if (const uint8_t bit = UsualBit(slot, name)) {
    usual_[slot] &= uint8_t(~bit);
    return;
  }
  auto it = other_.find(slot);
  if (it == other_.end()) return;
  auto& names = it->second;
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  // An emptied list must go, since Empty only asks whether the slot has an entry.
  if (names.empty()) other_.erase(it);
}

bool TLeafNames::Empty(uint16_t slot) const {
  return slot > 999 || (usual_[slot] == 0 && !other_.count(slot));
}

std::vector<std::string> TLeafNames::Names(uint16_t slot) const {
  std::vector<std::string> names;
  if (slot > 999) return names;
  const std::string digits = Digits(slot);
  for (size_t i = 0; i < std::size(kUsual); ++i)
    if (usual_[slot] & (1u << i)) names.push_back(digits + kUsual[i]);
  if (auto it = other_.find(slot); it != other_.end()) names.insert(names.end(), it->second.begin(), it->second.end());
  return names;
}

}  // namespace fsrv
