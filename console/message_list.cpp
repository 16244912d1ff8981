/*
 * Lists stored messages by walking three levels of numbered folders, with no index or cache.
 * Numbered sorts each level highest first, so ListMessages meets identifiers in falling order and
 * can stop as soon as it has enough. Folders whose whole span lies outside the range are never
 * opened. DescribeMessage then opens each remaining file for its size and kind.
 */
#include "console/message_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/file_handle.h"

namespace fsrv {

namespace {

// Bytes enough to tell the kind of a message.
constexpr size_t kKindBytes = 64;

// Entries of `dir` whose name starts with `digits` decimal digits, by value,
// highest first; for files the first file of each number (names starting
// with a dot are the store's temporaries).
std::vector<std::pair<uint32_t, std::string>> Numbered(const std::string& dir, size_t digits, bool files) {
  std::map<uint32_t, std::string, std::greater<>> found;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as empty, so the walk goes on with the next one.
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < digits || !std::all_of(name.begin(), name.begin() + digits, ::isdigit)) continue;
    // A file needs a dot right after the digits and at least one character behind it, as in
    // "123.x"; a folder name is the digits alone.
    if (files ? (name.size() < digits + 2 || name[digits] != '.') : name.size() != digits) continue;
    const uint32_t n = static_cast<uint32_t>(std::stoul(name.substr(0, digits)));
    auto [it, added] = found.emplace(n, name);
    // readdir gives no fixed order, so the smallest name wins and repeated listings agree.
    if (!added && name < it->second) it->second = name;
  }
  ::closedir(d);
  return {found.begin(), found.end()};
}

}  // namespace

bool DescribeMessage(uint32_t id, const std::string& path, TMessageEntry& out) {
  platform::TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint8_t start[kKindBytes];
  const ssize_t n = ::pread(fd.Get(), start, sizeof start, 0);
  out.id = id;
  out.size = static_cast<uint64_t>(st.st_size);
  // A failed read leaves the kind to be judged from zero bytes; the entry is still made.
  out.kind = KindOf(start, n > 0 ? static_cast<size_t>(n) : 0);
  out.path = path;
  return true;
}

std::vector<TMessageEntry> ListMessages(const std::string& root, uint32_t from, uint32_t to, size_t limit) {
  std::vector<TMessageEntry> out;
  if (root.empty() || from > to || limit == 0) return out;
  // Identifier = top * 10^9 + a * 10^6 + b * 10^3 + c: the folders d/ddd/ddd/ and the file ddd.ext.
  const uint64_t lo = from, hi = to;
  for (const auto& [top, topName] : Numbered(root, 1, false)) {
    // Identifier 1234567890 is file 890 in 1/234/567/. The sums are 64-bit because a top folder of
    // 5 or more starts beyond 32 bits.
    const uint64_t topBase = top * 1000000000ull;
    if (topBase > hi || topBase + 999999999ull < lo) continue;
    const std::string d1 = root + topName + "/";
    for (const auto& [a, aName] : Numbered(d1, 3, false)) {
      const uint64_t aBase = topBase + a * 1000000ull;
      if (aBase > hi || aBase + 999999ull < lo) continue;
      const std::string d2 = d1 + aName + "/";
      for (const auto& [b, bName] : Numbered(d2, 3, false)) {
        const uint64_t bBase = aBase + b * 1000ull;
        if (bBase > hi || bBase + 999ull < lo) continue;
        const std::string d3 = d2 + bName + "/";
        for (const auto& [c, file] : Numbered(d3, 3, true)) {
          const uint64_t id = bBase + c;
          if (id > hi || id < lo || id > UINT32_MAX) continue;
          TMessageEntry e;
          // A file that is gone or is not a regular file is passed over and does not count towards
          // the limit.
          if (!DescribeMessage(static_cast<uint32_t>(id), d3 + file, e)) continue;
          out.push_back(std::move(e));
          if (out.size() >= limit) return out;
        }
      }
    }
  }
  return out;
}

}  // namespace fsrv
