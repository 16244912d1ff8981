// Fuzz entry for the two texts the kernel link exchanges with the driver
// libraries: the resource lists it reads into the resource table and the file
// list it writes for a play. The first input byte separates the slots' texts
// (and the paths of the file list) in the rest. Built into the libFuzzer
// target and into the corpus replay test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/cpu461_pool.h"
#include "kernel/resource_table.h"
#include "platform/driver_text.h"

namespace {

using namespace fsrv;

std::vector<std::string> Cut(const std::string& text, char separator, size_t most) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator && parts.size() < most)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

void CheckResourceTable(const std::vector<std::string>& texts) {
  std::vector<platform::TResourceLine> lines;
  for (const auto& text : texts)
    for (const auto& line : platform::SplitResourceText(text))
      if (auto parsed = platform::ParseResourceLine(line)) lines.push_back(*parsed);
  TResourceTable table(texts, {});
  const auto& records = table.Records();
  if (records.size() != lines.size()) std::abort();
  for (size_t i = 0; i < records.size(); ++i) {
    const TResourceRecord& r = records[i];
    if (r.ResID != lines[i].ResID || r.SegID < 0 || size_t(r.SegID) >= texts.size() || r.Type > 3) std::abort();
    // A number finds the first record reported with it written plainly.
    const TResourceRecord* found = table.Find(r.ResID);
    const std::string plain = std::to_string(r.ResID);
    size_t first = 0;
    while (first < lines.size() && lines[first].Key != plain) ++first;
    if (first == lines.size() ? found != nullptr : found != &records[first]) std::abort();
  }
  if (table.Find(int64_t(INT32_MAX) + 1) || table.Deferred() != 0) std::abort();
}

void CheckResourceLines(const std::vector<std::string>& lines) {
  // What a driver writes line by line reads back line by line.
  std::vector<std::string> plain;
  for (const auto& l : lines)
    if (l.find_first_of("\r\n") == std::string::npos) plain.push_back(l);
  while (!plain.empty() && plain.back().empty()) plain.pop_back();
  if (platform::SplitResourceText(platform::JoinResourceLines(plain)) != plain) std::abort();
  // A line that parses, written plainly, parses to the same numbers.
  for (const auto& l : plain) {
    const auto parsed = platform::ParseResourceLine(l);
    if (!parsed) continue;
    const auto again = platform::ParseResourceLine(std::to_string(parsed->ResID) + "=" + std::to_string(parsed->Type));
    if (!again || again->ResID != parsed->ResID || again->Type != parsed->Type) std::abort();
  }
}

void CheckFileList(const std::string& raw, const std::vector<std::string>& paths) {
  // A list the server writes reads back as the same paths.
  std::vector<std::string> back;
  const std::string list = platform::JoinFileList(paths);
  if (!platform::SplitFileList(list, back)) std::abort();
  if (back != paths) std::abort();
  // Any text a driver might be handed splits without harm, and what splits
  // cleanly is written back to a list of the same paths.
  std::vector<std::string> split;
  if (!platform::SplitFileList(raw, split)) return;
  std::vector<std::string> again;
  if (!platform::SplitFileList(platform::JoinFileList(split), again) || again != split) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const char separator = static_cast<char>(data[0]);
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto texts = Cut(rest, separator, TCpu461Pool::kSlots);
  CheckResourceTable(texts);
  CheckResourceLines(Cut(rest, separator, SIZE_MAX));
  CheckFileList(rest, Cut(rest, separator, SIZE_MAX));
  return 0;
}
