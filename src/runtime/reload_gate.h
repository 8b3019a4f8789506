// Keeps a program's runs and its reloads apart. A delta reload unloads the
// model and loads it again; a run in between would find no model. Runs share
// the gate, a reload holds it alone: it waits for the runs in flight (they
// finish on the program they started with) and the runs that arrive meanwhile
// wait for it (they get the reloaded program). A waiting reload goes first,
// so a steady stream of runs cannot hold it off.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorn::runtime {

class ReloadGate {
 public:
  class Run {
   public:
    explicit Run(ReloadGate& gate) : gate_(gate) { gate_.enter_run(); }
    ~Run() { gate_.leave_run(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    ReloadGate& gate_;
  };

  class Reload {
   public:
    explicit Reload(ReloadGate& gate) : gate_(gate) { gate_.enter_reload(); }
    ~Reload() { gate_.leave_reload(); }
    Reload(const Reload&) = delete;
    Reload& operator=(const Reload&) = delete;

   private:
    ReloadGate& gate_;
  };

 private:
  void enter_run() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !reloading_ && reloads_waiting_ == 0; });
    ++runs_;
  }
  void leave_run() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--runs_ == 0 && reloads_waiting_ != 0) changed_.notify_all();
  }
  void enter_reload() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reloads_waiting_;
    changed_.wait(lock, [&] { return !reloading_ && runs_ == 0; });
    --reloads_waiting_;
    reloading_ = true;
  }
  void leave_reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    reloading_ = false;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t runs_ = 0;
  uint32_t reloads_waiting_ = 0;
  bool reloading_ = false;
};

}  // namespace vorn::runtime
