// Deadline and eventually(): how process tests wait. A test never sleeps for a fixed time; it
// polls a condition every couple of milliseconds until the condition holds or a deadline passes,
// so that it is as fast as the system under test and still ends when something hangs.
#pragma once

#include <chrono>
#include <thread>

namespace pevra {

class Deadline {
 public:
  explicit Deadline(int milliseconds)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}

  bool passed() const { return std::chrono::steady_clock::now() >= end_; }

  // Milliseconds left, rounded up, never below 0: fit for poll().
  int left() const {
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Asks `condition` until it gives true or `milliseconds` pass; gives its last answer.
template <class Condition>
bool eventually(Condition&& condition, int milliseconds = 5000) {
  const Deadline deadline(milliseconds);
  for (;;) {
    if (condition()) return true;
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace pevra
