// Helpers of the thread and worker-pool tests: a gate that holds pool
// threads inside an item, and polling with a generous deadline.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "corvlib/lthd.h"

namespace corvtest {

class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lk(lock_);
    ++entered_;
    cv_.wait(lk, [this] { return open_; });
  }
  // Threads that have come to the gate so far.
  int entered() {
    std::lock_guard<std::mutex> g(lock_);
    return entered_;
  }
  void open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Polls until pred holds; false after 30 seconds (a hang, not a speed check).
inline bool waitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until n threads are held at the gate.
inline bool waitEntered(Gate& gate, int n) {
  return waitFor([&gate, n] { return gate.entered() >= n; });
}

// A worker-pool item that holds its thread until the gate in its record opens.
struct GateRecord {
  Gate* gate;
};
inline int holdUntilOpen(void* record, LTHD*) {
  static_cast<GateRecord*>(record)->gate->wait();
  return 0;
}

}  // namespace corvtest
