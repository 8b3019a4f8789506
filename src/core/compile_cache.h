// The process-wide cache of compiled single-op and matmul programs: a
// byte-budgeted LRU map from {op, shape, weights hash} to shared entries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace vorn::runtime {
struct AneProgram;
}

namespace vorn::core {

// Which producer a key belongs to. A matmul program reads its weight bytes
// transposed, a single-op MATMUL reads them as [Cout, Cin]; equal bytes and
// dims must not make the two share a program.
enum class KeySpace : uint8_t { kSingleOp = 0, kMatmul = 1 };

struct CacheKey {
  int32_t op = 0;
  int32_t dims[4] = {0, 0, 0, 0};  // as passed by the caller, before defaulting
  int32_t ndim = 0;
  uint64_t weights_hash = 0;  // 0 without weights
  KeySpace space = KeySpace::kSingleOp;

  bool operator==(const CacheKey& other) const;
  bool operator!=(const CacheKey& other) const { return !(*this == other); }
};

// Boost-style combine of op, weights hash and the four dims (ndim is left
// out); matmul keys mix in one more step so they land apart.
uint64_t cache_key_hash(const CacheKey& key);

struct CacheKeyHasher {
  size_t operator()(const CacheKey& key) const { return static_cast<size_t>(cache_key_hash(key)); }
};

// One cached program. Destroying it runs `release` on the program, on
// whichever thread drops the last shared reference.
struct CacheEntry {
  CacheKey key;
  runtime::AneProgram* program = nullptr;
  std::function<void(runtime::AneProgram*)> release;
  uint64_t cost = 0;  // weight bytes + MIL text length + 4096
  bool has_program = false;
  // Bytes the program reads from each input and writes to its output; an
  // execute whose shape disagrees is refused before any copy.
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;

  CacheEntry() = default;
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;
  ~CacheEntry();
};

class CompileCache {
 public:
  static constexpr uint64_t kDefaultCapacity = 0x20000000;  // 512 MiB

  explicit CompileCache(uint64_t capacity = kDefaultCapacity);
  CompileCache(const CompileCache&) = delete;
  CompileCache& operator=(const CompileCache&) = delete;

  // The process's cache, created on first use and destroyed at exit.
  static CompileCache& instance();

  // The entry for `key`, moved to the front of the recency list; empty when
  // absent (also when another thread evicted it between the two probes).
  std::shared_ptr<CacheEntry> lookup(const CacheKey& key);
  // Replaces an entry with an equal key, evicts least recently used entries
  // until the new cost fits, and returns the shared entry (empty for empty).
  std::shared_ptr<CacheEntry> insert(std::unique_ptr<CacheEntry> entry);
  void flush();

  uint64_t size_bytes() const;
  uint64_t capacity() const;
  size_t entry_count() const;
  // Tests shrink the budget to watch eviction; takes effect on the next insert.
  void set_capacity_for_testing(uint64_t capacity);

 private:
  using Recency = std::list<std::shared_ptr<CacheEntry>>;
  struct Slot {
    Recency::iterator position;
    std::shared_ptr<CacheEntry> entry;
  };

  void unlink_locked(std::unordered_map<CacheKey, Slot, CacheKeyHasher>::iterator it);
  // Destroys up to `count` of the entries a flush dropped.
  void destroy_dropped(size_t count);

  mutable std::shared_mutex lock_;
  // Entries a flush dropped that wait to be destroyed. Destroying one is slow
  // (its program is unloaded and its model directory removed), so the
  // flushing thread does not do it alone: every insert first destroys a few.
  // Alone, it fell behind threads compiling under a steady load, and the
  // dropped programs piled up in its hands (hundreds of megabytes).
  std::mutex dropped_lock_;
  std::condition_variable all_destroyed_;
  std::vector<std::shared_ptr<CacheEntry>> dropped_;
  size_t destroying_ = 0;  // taken from dropped_, not yet destroyed
  uint64_t capacity_;
  uint64_t size_ = 0;
  Recency recency_;  // front: most recently inserted or hit
  std::unordered_map<CacheKey, Slot, CacheKeyHasher> index_;
};

}  // namespace vorn::core
