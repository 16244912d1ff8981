// The messages of the store within a range of identifiers, newest (highest
// identifier) first, found by walking the store's folders from the top of
// the range down, so a sparse store costs its files, not its range.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/message_kind.h"

namespace fsrv {

struct TMessageEntry {
  uint32_t id = 0;
  uint64_t size = 0;
  MessageKind kind = MessageKind::Voice;
  std::string path;
};

// Up to `limit` messages with from <= id <= to below `root` (with its
// trailing '/'), highest first.
std::vector<TMessageEntry> ListMessages(const std::string& root, uint32_t from, uint32_t to, size_t limit);

// One message's entry from its file; false when it cannot be read.
bool DescribeMessage(uint32_t id, const std::string& path, TMessageEntry& out);

}  // namespace fsrv
