/*
 * Turns the drivers' resource texts into channel records and finds them by number. The constructor
 * parses the lines, fills the records in report order and sorts a separate index of key texts,
 * which Find searches by halves; the index holds positions, so the records must not be reordered
 * or resized afterwards. Each record also queues the commands waiting for it. Publish packs a
 * record's state into one atomic word and States unpacks it, which is the only path here meant for
 * other threads.
 */
#include "kernel/resource_table.h"

#include <algorithm>

#include "common/error.h"
#include "kernel/kern_format.h"
#include "platform/driver_text.h"
#include "platform/text.h"

namespace fsrv {

void TCMDTaskQueue::Push(const TTask& task) {
  auto copy = std::make_unique<TTask>(task);
  // A waiting command is bounded here, not in its connection's backlog: it
  // may wait for a stop that connection has yet to send.
  copy->Hold.reset();
  tasks_.push_back(std::move(copy));
}

TaskPtr TCMDTaskQueue::Pop() {
  if (tasks_.empty()) return nullptr;
  TaskPtr t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

// Walks backwards because each push lands at the head: putting A, B back before C pushes B, then
// A, and gives A, B, C.
void TCMDTaskQueue::PushFront(std::vector<TaskPtr> tasks) {
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) tasks_.push_front(std::move(*it));
}

size_t TCMDTaskQueue::RemoveClient(int32_t client) {
  const size_t before = tasks_.size();
  std::erase_if(tasks_, [client](const TaskPtr& t) { return t->Client == client; });
  return before - tasks_.size();
}

TResourceTable::TResourceTable(const std::vector<std::string>& texts, const LogFn& log) {
  struct Line {
    int16_t seg;
    int32_t resId;
    int32_t type;
    std::string key;
  };
  std::vector<Line> lines;
  for (size_t seg = 0; seg < texts.size(); ++seg) {
    for (const std::string& line : platform::SplitResourceText(texts[seg])) {
      if (line.empty()) continue;
      auto parsed = platform::ParseResourceLine(line);
      if (!parsed) {
        if (log) log(Format("Неверная строка списка ресурсов (SegID: %zu): %s", seg, line.c_str()));
        continue;
      }
      lines.push_back(Line{static_cast<int16_t>(seg), parsed->ResID, parsed->Type, std::move(parsed->Key)});
    }
  }
  records_.resize(lines.size());
  lookup_.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    records_[i].SegID = lines[i].seg;
    records_[i].ResID = lines[i].resId;
    // Only the two low bits of the type are kept: 6 becomes 2.
    records_[i].Type = static_cast<uint8_t>(lines[i].type & 3);
    lookup_.emplace_back(lines[i].key, i);
  }
  // Keys are compared as text, case-blind: "10" sorts before "9". Equal keys
  // keep report order, so a duplicated ResID reaches its lowest slot.
  std::stable_sort(lookup_.begin(), lookup_.end(), [](const auto& a, const auto& b) {
    return platform::UpperCase1251(a.first) < platform::UpperCase1251(b.first);
  });
}

// Plain comparison agrees with the case-blind sort because decimal digits and the minus sign have
// no case. The search stops at the first of equal keys; null means no such resource.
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

void TResourceTable::Publish(TResourceRecord& r) {
  // Capped at 30 bits so that the shift by two cannot push the count out of the word.
  const uint32_t waiting = static_cast<uint32_t>(std::min<size_t>(r.Queue.Size(), 0x3fffffff));
  const uint32_t bits = (r.Play.Held() ? 1u : 0u) | (r.Record.Held() ? 2u : 0u) |
                        (waiting << 2);
  // Flags and count go out in one store, so a reader never mixes two moments of a channel. A held
  // play, a free record side and 3 waiting commands give 1 + 12 = 13, which States reads back as
  // busy, free and 13 >> 2 = 3.
  r.Gauge.bits.store(bits, std::memory_order_relaxed);
}

void TResourceTable::PublishAll() {
  for (auto& r : records_) Publish(r);
}

std::vector<TChannelState> TResourceTable::States() const {
  std::vector<TChannelState> out;
  out.reserve(records_.size());
  for (const auto& r : records_) {
    const uint32_t bits = r.Gauge.bits.load(std::memory_order_relaxed);
    out.push_back({r.SegID, r.ResID, (bits & 1u) != 0, (bits & 2u) != 0, bits >> 2});
  }
  return out;
}

}  // namespace fsrv
