// A lock-free ring of events with one write index, and its slot protocol:
// installed with <ordalo/profiler/pipeline_tracer.h>, whose store keeps the
// same slots but lets each recording thread fill blocks of its own instead
// of sharing the index. Not an interface of the library; it may change in
// any release.
//
// Any number of worker threads append events without a mutex while
// application threads read the events of a time window. One atomic counter
// hands out absolute indices; one lap byte per slot lets a single writer or
// reader hold that slot at a time, and tells a reader whether the slot
// already holds the lap it wants.
#ifndef ORDALO_DETAIL_CIRCULAR_BUFFER_H_
#define ORDALO_DETAIL_CIRCULAR_BUFFER_H_

#include <ordalo/ordalo_common.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ordalo {
namespace detail {

// A fixed ring of `size()` slots of which a reader sees the `capacity()` most
// recent elements. The spare slots keep writers that go on appending while a
// reader copies its window from overwriting what the reader is about to read.
// All slots are allocated by the constructor. push_back, begin, end and
// GetAbsolute may be called from any thread at once.
template <typename T>
class CircularBuffer : public NonCopyable {
 public:
  // Lap byte of a slot held by a reader or writer at this moment.
  static constexpr char kBusyLap = static_cast<char>(0xFF);

  // Walks absolute indices; dereferencing copies the element under the slot
  // protocol, so it may wait for a writer that claimed the index.
  class iterator {
   public:
    iterator(const CircularBuffer* buffer, size_t index) : buffer_(buffer), index_(index) {}
    bool operator<(const iterator& other) const { return index_ < other.index_; }
    bool operator==(const iterator& other) const { return index_ == other.index_; }
    bool operator!=(const iterator& other) const { return index_ != other.index_; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator& operator+=(long n) {
      index_ += static_cast<size_t>(n);
      return *this;
    }
    T operator*() const { return buffer_->GetAbsolute(index_); }
    size_t index() const { return index_; }

   private:
    const CircularBuffer* buffer_;
    size_t index_;
  };

  // A ring of capacity × (1 + spare_fraction) slots, truncated. A capacity of
  // 0 is raised to 1 and the ring never has fewer than one slot: the index
  // arithmetic divides by the slot count. Throws std::bad_alloc (or
  // std::length_error) when the slots cannot be allocated.
  CircularBuffer(size_t capacity, double spare_fraction)
      : capacity_(capacity > 0 ? capacity : 1),
        size_(SlotCount(capacity, spare_fraction)),
        slots_(AllocateSlots(size_)) {}

  // Appends a copy (or the moved element), overwriting the oldest slot once
  // the ring is full. Always true. Never takes a mutex; waits only while
  // another thread holds the same slot.
  bool push_back(const T& element) { return WriteAt(Claim(), element); }
  bool push_back(T&& element) { return WriteAt(Claim(), std::move(element)); }

  // push_back in two steps, for a writer that must fix the element's place
  // in the ring while it holds a lock of its own but need not copy the
  // element under that lock: Claim hands out the next absolute index, and
  // WriteAt fills it (exactly once per claimed index; readers that reach
  // the index wait until it is written). Always true.
  size_t Claim() { return write_index_.fetch_add(1); }
  template <typename U>
  bool WriteAt(size_t index, U&& element) {
    const char lap = GetLap(index, size_);
    Slot& slot = slots_[index % size_];
    const char previous = AcquireForWrite(&slot.lap);
    // A slower writer of an older lap must not move the slot's lap backward.
    SlotRelease release{&slot.lap, MaxLap(previous, lap)};
    slot.element = std::forward<U>(element);
    return true;
  }

  // The visible window: at most capacity() of the most recent indices.
  iterator begin() const {
    if (write_index_.load() >= capacity_) return iterator(this, write_index_.load() - capacity_);
    return iterator(this, 0);
  }
  iterator end() const { return iterator(this, write_index_.load()); }

  // A copy of the element at absolute index `index` (claimed by a writer
  // already). Waits until the writer of that index has finished; a slot
  // already overwritten by a newer lap yields the newer element.
  T GetAbsolute(size_t index) const {
    Slot& slot = slots_[index % size_];
    const char got = AcquireForRead(&slot.lap, GetLap(index, size_));
    SlotRelease release{&slot.lap, got};
    return slot.element;
  }

  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }

  // Lap number of an absolute index: 1 on the first pass over the ring, 127
  // on the 127th, 0 on the 128th, and so on.
  static char GetLap(size_t index, size_t size) {
    return static_cast<char>(((index / size) + 1) & 0x7F);
  }

  // The newer of two laps; correct across the wrap from 127 to 0 as long as
  // they are less than 64 laps apart.
  static char MaxLap(char a, char b) {
    const int d = (static_cast<int>(a) - static_cast<int>(b)) & 0x7F;
    return d > 63 ? b : a;
  }

  // Locks a slot for writing: busy-waits while another thread holds it, and
  // returns the lap it held before.
  static char AcquireForWrite(std::atomic<char>* flag) {
    for (;;) {
      char current = flag->load();
      if (current == kBusyLap) continue;
      if (flag->compare_exchange_strong(current, kBusyLap, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return current;
      }
    }
  }

  // Locks a slot for reading lap `lap`: busy-waits while another thread holds
  // it or while it still holds an older lap (its writer has not finished).
  // Returns the lap it holds.
  static char AcquireForRead(std::atomic<char>* flag, char lap) {
    for (;;) {
      char current = flag->load();
      if (current == kBusyLap || MaxLap(current, lap) != current) continue;
      if (flag->compare_exchange_strong(current, kBusyLap, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return current;
      }
    }
  }

  // Unlocks a slot, publishing what was written to it.
  static void Release(std::atomic<char>* flag, char value) {
    flag->store(value, std::memory_order_release);
  }

 private:
  // One element with its lap byte, which guards it (acquire to take it,
  // release to give it back), never a mutex. The byte shares a cache line
  // with the start of its own element and slots start on cache-line
  // boundaries, so writers of neighbouring indices, which run on different
  // threads, do not pass lines back and forth between them.
  struct alignas(64) Slot {
    std::atomic<char> lap{0};
    T element;
  };

  // Gives a held slot back on every way out of a scope, so that a copy that
  // throws cannot leave the slot locked for ever.
  struct SlotRelease {
    std::atomic<char>* flag;
    char value;
    ~SlotRelease() { Release(flag, value); }
  };

  // new[] does not check that the byte count fits in size_t.
  static Slot* AllocateSlots(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(Slot)) {
      throw std::length_error("CircularBuffer: too many slots");
    }
    return new Slot[count];
  }

  static size_t SlotCount(size_t capacity, double spare_fraction) {
    const double slots = static_cast<double>(capacity > 0 ? capacity : 1) * (1.0 + spare_fraction);
    if (!(slots >= 1.0)) return 1;  // also catches NaN
    if (slots >= 18446744073709551615.0) return static_cast<size_t>(-1);
    return static_cast<size_t>(slots);
  }

  const size_t capacity_;
  const size_t size_;
  const std::unique_ptr<Slot[]> slots_;
  // Alone on its cache line: every append changes it, while the fields above
  // are only read.
  alignas(64) std::atomic<size_t> write_index_{0};
};

}  // namespace detail
}  // namespace ordalo

#endif  // ORDALO_DETAIL_CIRCULAR_BUFFER_H_
