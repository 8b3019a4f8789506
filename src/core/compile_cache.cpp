#include "core/compile_cache.h"

#include <cstdint>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::core {

bool CacheKey::operator==(const CacheKey& other) const {
  return op == other.op && dims[0] == other.dims[0] && dims[1] == other.dims[1] &&
         dims[2] == other.dims[2] && dims[3] == other.dims[3] && ndim == other.ndim &&
         weights_hash == other.weights_hash && space == other.space;
}

uint64_t cache_key_hash(const CacheKey& key) {
  auto combine = [](uint64_t seed, uint64_t v) {
    return seed ^ (v + 0x9E3779B9ull + (seed << 6) + (seed >> 2));
  };
  uint64_t seed = static_cast<uint64_t>(static_cast<int64_t>(key.op));
  seed = combine(seed, key.weights_hash);
  for (int32_t d : key.dims) seed = combine(seed, static_cast<uint64_t>(static_cast<int64_t>(d)));
  // Single-op keys keep the plain combine; only the matmul space adds a step.
  if (key.space != KeySpace::kSingleOp) seed = combine(seed, static_cast<uint64_t>(key.space));
  return seed;
}

CacheEntry::~CacheEntry() {
  if (program && release) release(program);
}

CompileCache::CompileCache(uint64_t capacity) : capacity_(capacity) { index_.max_load_factor(1.0f); }

CompileCache& CompileCache::instance() {
  static CompileCache cache;
  return cache;
}

std::shared_ptr<CacheEntry> CompileCache::lookup(const CacheKey& key) {
  {
    std::shared_lock<std::shared_mutex> shared(lock_);
    if (index_.find(key) == index_.end()) return nullptr;
  }
  // Not an atomic upgrade: another thread may evict in between, so probe again.
  std::unique_lock<std::shared_mutex> exclusive(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.position);
  return it->second.entry;
}

void CompileCache::unlink_locked(std::unordered_map<CacheKey, Slot, CacheKeyHasher>::iterator it) {
  size_ -= it->second.entry->cost;
  recency_.erase(it->second.position);
  index_.erase(it);
}

void CompileCache::destroy_dropped(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::shared_ptr<CacheEntry> entry;
    {
      std::lock_guard<std::mutex> lock(dropped_lock_);
      if (dropped_.empty()) return;
      entry = std::move(dropped_.back());
      dropped_.pop_back();
      ++destroying_;
    }
    entry.reset();  // outside the lock: the program's release is the slow part
    std::lock_guard<std::mutex> lock(dropped_lock_);
    if (--destroying_ == 0 && dropped_.empty()) all_destroyed_.notify_all();
  }
}

std::shared_ptr<CacheEntry> CompileCache::insert(std::unique_ptr<CacheEntry> entry) {
  if (!entry) return nullptr;
  // Two for each one added: the dropped entries shrink while threads compile.
  destroy_dropped(2);
  std::shared_ptr<CacheEntry> shared(std::move(entry));
  // Dropped entries are destroyed after the lock is released, so a program's
  // unload never runs while other threads wait on the cache.
  std::vector<std::shared_ptr<CacheEntry>> dropped;
  {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    auto same = index_.find(shared->key);
    if (same != index_.end()) {
      dropped.push_back(same->second.entry);
      unlink_locked(same);
    }
    while (size_ + shared->cost > capacity_ && !recency_.empty()) {
      auto victim = index_.find(recency_.back()->key);
      dropped.push_back(victim->second.entry);
      unlink_locked(victim);
    }
    recency_.push_front(shared);
    index_.emplace(shared->key, Slot{recency_.begin(), shared});
    size_ += shared->cost;
  }
  return shared;
}

void CompileCache::flush() {
  Recency dropped;
  {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    index_.clear();
    dropped.swap(recency_);
    size_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(dropped_lock_);
    dropped_.insert(dropped_.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
  }
  dropped.clear();
  // Returns when every entry dropped so far is destroyed, by this thread or
  // by inserting ones.
  destroy_dropped(SIZE_MAX);
  std::unique_lock<std::mutex> lock(dropped_lock_);
  all_destroyed_.wait(lock, [&] { return destroying_ == 0 && dropped_.empty(); });
}

uint64_t CompileCache::size_bytes() const {
  std::shared_lock<std::shared_mutex> shared(lock_);
  return size_;
}

uint64_t CompileCache::capacity() const {
  std::shared_lock<std::shared_mutex> shared(lock_);
  return capacity_;
}

size_t CompileCache::entry_count() const {
  std::shared_lock<std::shared_mutex> shared(lock_);
  return index_.size();
}

void CompileCache::set_capacity_for_testing(uint64_t capacity) {
  std::unique_lock<std::shared_mutex> exclusive(lock_);
  capacity_ = capacity;
}

}  // namespace vorn::core
