// TCallbackTable<T, N>: context-free entry points for C libraries whose
// callbacks carry no context argument (the transport library, the driver
// libraries).
//
// The table has N slots. A user takes one with Take(target, tag) and gives
// the library the slot's entry points (Entries<Handler>()[slot]); each entry
// forwards its arguments to Handler(*target, tag, ...) on the library's
// thread. Release(slot) unbinds it: a call arriving later is dropped, and
// Release returns only once the calls in flight through the slot have left
// the handler, so the target may be destroyed afterwards. Called from inside
// one of that slot's own calls it cannot wait and does not.
//
// Handlers must be noexcept: the caller is C code. Every member is
// thread-safe. There is one table per (T, N): the slots are process-wide
// because the library's callbacks are.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

namespace fsrv {

template <class T, size_t N>
class TCallbackTable {
 public:
  static constexpr size_t kSlots = N;

  // The slot bound to `target`, or -1 when every slot is taken.
  static int Take(T* target, int tag = 0) {
    std::lock_guard g(lock_);
    for (size_t i = 0; i < N; ++i) {
      Slot& s = slots_[i];
      if (s.taken) continue;
      s.taken = true;
      s.tag.store(tag, std::memory_order_relaxed);
      s.target.store(target);
      return static_cast<int>(i);
    }
    return -1;
  }

  // Unbinds the slot; a slot that is not `reusable` (its library may still
  // call it) is never handed out again.
  static void Release(int slot, bool reusable = true) {
    Slot& s = slots_[static_cast<size_t>(slot)];
    s.target.store(nullptr);
    if (!InsideCall(s)) {
      for (int n = s.inflight.load(); n != 0; n = s.inflight.load()) s.inflight.wait(n);
    }
    std::lock_guard g(lock_);
    s.taken = !reusable;
  }

  // The entry points of every slot for one handler, indexed by slot.
  template <auto Handler>
  static constexpr const auto& Entries() {
    return Maker<Handler, decltype(Handler)>::kTable;
  }

 private:
  struct Slot {
    std::atomic<T*> target{nullptr};
    std::atomic<int> tag{0};
    std::atomic<int> inflight{0};
    bool taken = false;  // guarded by lock_
  };

  // The slot whose call this thread is in, if any.
  static inline thread_local const Slot* current_ = nullptr;
  static bool InsideCall(const Slot& s) { return current_ == &s; }

  template <auto Handler, class... A>
  static void Dispatch(size_t i, A... args) noexcept {
    Slot& s = slots_[i];
    s.inflight.fetch_add(1);
    const Slot* outer = std::exchange(current_, &s);
    if (T* t = s.target.load()) Handler(*t, s.tag.load(std::memory_order_relaxed), args...);
    current_ = outer;
    // Wake a Release waiting for this call to leave.
    if (s.inflight.fetch_sub(1) == 1 && !s.target.load()) s.inflight.notify_all();
  }

  template <auto Handler, class Sig>
  struct Maker;
  template <auto Handler, class... A>
  struct Maker<Handler, void (*)(T&, int, A...) noexcept> {
    template <size_t I>
    static void Entry(A... args) {
      Dispatch<Handler, A...>(I, args...);
    }
    template <size_t... I>
    static constexpr std::array<void (*)(A...), N> Make(std::index_sequence<I...>) {
      return {&Entry<I>...};
    }
    static constexpr std::array<void (*)(A...), N> kTable = Make(std::make_index_sequence<N>{});
  };

  static inline std::mutex lock_;
  static inline std::array<Slot, N> slots_;
};

}  // namespace fsrv
