// The message files of one leaf folder (the thousand identifiers that share
// all but their last three digits), as the store's cache keeps them. A slot's
// usual files (NNN.fsf, .mail, .http, .icq) cost one bit each, so a leaf's
// size does not grow with the messages in it; other names are kept whole.
// Not thread-safe: the store's cache lock guards it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace fsrv {

class TLeafNames {
 public:
  // `name` is a file name "NNN.ext" whose three digits are `slot` (0..999).
  void Add(uint16_t slot, const std::string& name);
  void Remove(uint16_t slot, const std::string& name);
  bool Empty(uint16_t slot) const;
  // The slot's names: the usual ones in the order above, then the others in
  // the order they were added.
  std::vector<std::string> Names(uint16_t slot) const;

 private:
  std::array<uint8_t, 1000> usual_{};
  std::unordered_map<uint16_t, std::vector<std::string>> other_;
};

}  // namespace fsrv
