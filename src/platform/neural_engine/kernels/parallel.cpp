#include "platform/neural_engine/kernels/parallel.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::neural_engine {
namespace {

constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Set while a thread runs chunks of a job: a parallel_for inside one runs on
// its thread alone instead of queueing behind its own caller.
thread_local bool inside_job = false;

struct Job {
  explicit Job(ChunkFn fn) : fn(fn) {}
  ChunkFn fn;
  int caller_cpu = -1;  // where the submitting thread ran, or -1
  size_t count, chunk, chunks;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;

  // Runs chunks until none is left; true when this call finished the last one.
  void work() {
    for (;;) {
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      size_t begin = c * chunk, end = std::min(count, begin + chunk);
      bool outer = inside_job;
      inside_job = true;
      try {
        fn(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::current_exception();
      }
      inside_job = outer;
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
        std::lock_guard<std::mutex> lock(mutex);
        finished.notify_all();
      }
    }
  }
};

// A worker woken on the core its caller runs on would share that core for
// the whole job. Schedulers do that to a thread woken after an idle spell
// when the other cores look unavailable (a virtual machine's halted CPUs),
// and leave it there while the thread sleeps and wakes between jobs. Such a
// worker moves itself off the caller's core (its affinity narrowed for the
// move, then given back), so the job runs on two cores.
void leave_cpu(int caller_cpu) {
  if (caller_cpu < 0 || sched_getcpu() != caller_cpu) return;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  cpu_set_t others = allowed;
  CPU_CLR(caller_cpu, &others);
  if (sched_setaffinity(0, sizeof others, &others) == 0) sched_setaffinity(0, sizeof allowed, &allowed);
}

class Pool {
 public:
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }
  size_t size() const { return workers_.size(); }

  void submit(const std::shared_ptr<Job>& job, size_t helpers) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < helpers; ++i) queue_.push_back(job);
    }
    if (helpers == 1) wake_.notify_one();
    else wake_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_ && queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      leave_cpu(job->caller_cpu);
      job->work();
    }
  }

  std::vector<std::thread> workers_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

Pool& pool() {
  // A small fixed pool; the calling thread works too.
  static Pool instance(std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8) - 1);
  return instance;
}

}  // namespace

size_t parallel_width() { return pool().size() + 1; }

void parallel_for(size_t count, size_t grain, ChunkFn fn) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  size_t width = parallel_width();
  size_t chunks = std::min((count + grain - 1) / grain, width * 4);
  if (chunks <= 1 || width == 1 || inside_job) {
    fn(0, count);
    return;
  }
  auto job = std::make_shared<Job>(fn);
  job->caller_cpu = sched_getcpu();
  job->count = count;
  job->chunk = (count + chunks - 1) / chunks;
  job->chunks = (count + job->chunk - 1) / job->chunk;
  pool().submit(job, std::min(width - 1, job->chunks - 1));
  job->work();
  // The helpers' last chunks are short: waiting for them on the spot spares
  // the sleep and the wake-up, which on a virtual machine cost more than a
  // chunk of work.
  const auto give_up = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (job->done.load(std::memory_order_acquire) != job->chunks && std::chrono::steady_clock::now() < give_up)
    _mm_pause();
  {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == job->chunks; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace vorn::neural_engine
