#include "kernel/resource_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/error.h"
#include "platform/ini.h"

namespace fsrv {

void TCMDTaskQueue::Push(const TTask& task) {
  auto copy = std::make_unique<TTask>(task);
  tasks_.push_back(std::move(copy));
}

TaskPtr TCMDTaskQueue::Pop() {
  if (tasks_.empty()) return nullptr;
  TaskPtr t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

void TCMDTaskQueue::PushFront(std::vector<TaskPtr> tasks) {
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) tasks_.push_front(std::move(*it));
}

size_t TCMDTaskQueue::RemoveClient(int32_t client) {
  const size_t before = tasks_.size();
  std::erase_if(tasks_, [client](const TaskPtr& t) { return t->Client == client; });
  return before - tasks_.size();
}

namespace {

// A decimal 32-bit integer written plainly (optional '-', digits only).
bool ParseDecimal(const std::string& s, int32_t& value) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

TResourceTable::TResourceTable(const std::vector<std::string>& texts, const LogFn& log) {
  struct Line {
    int16_t seg;
    int32_t resId;
    int32_t type;
    std::string key;
  };
  std::vector<Line> lines;
  for (size_t seg = 0; seg < texts.size(); ++seg) {
    for (const std::string& line : SplitLines(texts[seg])) {
      if (line.empty()) continue;
      auto eq = line.find('=');
      Line l{static_cast<int16_t>(seg), 0, 0, eq == std::string::npos ? line : line.substr(0, eq)};
      if (eq == std::string::npos || !ParseDecimal(l.key, l.resId) || !ParseDecimal(line.substr(eq + 1), l.type)) {
        if (log) log(Format("Неверная строка списка ресурсов (SegID: %zu): %s", seg, line.c_str()));
        continue;
      }
      lines.push_back(std::move(l));
    }
  }
  records_.resize(lines.size());
  lookup_.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    records_[i].SegID = lines[i].seg;
    records_[i].ResID = lines[i].resId;
    records_[i].Type = static_cast<uint8_t>(lines[i].type & 3);
    lookup_.emplace_back(lines[i].key, i);
  }
  // Keys are compared as text, case-blind: "10" sorts before "9". Equal keys
  // keep report order, so a duplicated ResID reaches its lowest slot.
  std::stable_sort(lookup_.begin(), lookup_.end(), [](const auto& a, const auto& b) {
    return platform::UpperCase1251(a.first) < platform::UpperCase1251(b.first);
  });
}

TResourceRecord* TResourceTable::Find(int64_t number) {
  const std::string key = std::to_string(number);
  auto it = std::lower_bound(lookup_.begin(), lookup_.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  if (it == lookup_.end() || !platform::SameText(it->first, key)) return nullptr;
  return &records_[it->second];
}

size_t TResourceTable::Deferred() const {
  size_t n = 0;
  for (const auto& r : records_) n += r.Queue.Size();
  return n;
}

}  // namespace fsrv
