// BoundedList: a list of at most `Capacity` entries that drops its oldest entry when a new one
// would not fit.
//
// The entries live in a fixed ring of slots inside the list, so adding or dropping one never
// reallocates, and a slot keeps what it owns after its entry is dropped: a byte array written
// into a slot that held a longer one before reuses that storage. Iteration and `operator[]` go
// from the oldest entry to the newest; only live entries take part in comparisons.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>

namespace pevra {

template <class T, std::size_t Capacity>
class BoundedList {
 public:
  static constexpr std::size_t capacity = Capacity;

  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    const T& operator*() const { return (*list_)[index_]; }
    const T* operator->() const { return &(*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class BoundedList;
    Iterator(const BoundedList* list, std::size_t index) : list_(list), index_(index) {}
    const BoundedList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t index) const { return slots_[slot(index)]; }
  const T& back() const { return slots_[slot(size_ - 1)]; }
  T& back() { return slots_[slot(size_ - 1)]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

  // Makes room for a newest entry, dropping the oldest when the list is full, and returns its
  // slot for the caller to fill; the slot still holds whatever an earlier entry left in it.
  T& emplaceSlot() {
    if (size_ == Capacity) {
      std::size_t reused = head_;
      head_ = head_ + 1 == Capacity ? 0 : head_ + 1;
      return slots_[reused];
    }
    return slots_[slot(size_++)];
  }
  void push(const T& value) { emplaceSlot() = value; }
  // Drops the oldest entry, if any.
  void popFront() {
    if (size_ == 0) return;
    head_ = head_ + 1 == Capacity ? 0 : head_ + 1;
    --size_;
  }
  const T& front() const { return slots_[head_]; }
  T& operator[](std::size_t index) { return slots_[slot(index)]; }
  // Drops the newest `count` entries, or all of them when there are fewer.
  void popBack(std::size_t count = 1) { size_ -= count < size_ ? count : size_; }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

  bool operator==(const BoundedList& other) const {
    if (size_ != other.size_) return false;
    for (std::size_t index = 0; index < size_; ++index) {
      if (!((*this)[index] == other[index])) return false;
    }
    return true;
  }

 private:
  std::size_t slot(std::size_t index) const {
    std::size_t at = head_ + index;
    return at >= Capacity ? at - Capacity : at;
  }

  std::array<T, Capacity> slots_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pevra
