// The compile cache on its own: keys, budget accounting, LRU order,
// replacement, shared entries outliving the cache, and concurrent use.
#include "core/compile_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/ane_program.h"

namespace vorn::core {
namespace {

CacheKey key_of(int op, int c, int s, uint64_t hash = 0, int ndim = 4) {
  CacheKey key;
  key.op = op;
  key.dims[0] = 1;
  key.dims[1] = c;
  key.dims[2] = 1;
  key.dims[3] = s;
  key.ndim = ndim;
  key.weights_hash = hash;
  return key;
}

// Entries whose programs are real records; the release action counts and
// frees them, so a leak or a double release shows in the counters (and ASan).
class CacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<CacheEntry> make_entry(const CacheKey& key, uint64_t cost) {
    auto entry = std::make_unique<CacheEntry>();
    entry->key = key;
    entry->program = new runtime::AneProgram();
    entry->has_program = true;
    entry->cost = cost;
    auto released = released_;
    entry->release = [released](runtime::AneProgram* program) {
      released->fetch_add(1);
      delete program;
    };
    return entry;
  }
  int released() const { return released_->load(); }

  std::shared_ptr<std::atomic<int>> released_ = std::make_shared<std::atomic<int>>(0);
};

TEST(CacheKeyTest, HashFollowsTheCombineRecipe) {
  // Values computed independently in Python with 64-bit wrap-around.
  EXPECT_EQ(cache_key_hash(key_of(3, 64, 256)), 0xa3b7df09971fdeull);
  CacheKey odd = key_of(-1, -5, 16, 0xDEADBEEFCAFEF00Dull);
  EXPECT_EQ(cache_key_hash(odd), 0x5a3688fce1d543c9ull);
  CacheKey single = key_of(0, 64, 32, 0x0123456789ABCDEFull);
  CacheKey matmul = single;
  matmul.space = KeySpace::kMatmul;
  EXPECT_EQ(cache_key_hash(single), 0xd3ad5c4c7bba1db4ull);
  EXPECT_EQ(cache_key_hash(matmul), 0xf3ef367ed0177393ull);
}

TEST(CacheKeyTest, EveryFieldTakesPartInEquality) {
  const CacheKey base = key_of(0, 64, 32, 7);
  EXPECT_EQ(base, key_of(0, 64, 32, 7));
  EXPECT_NE(base, key_of(1, 64, 32, 7));
  EXPECT_NE(base, key_of(0, 65, 32, 7));
  EXPECT_NE(base, key_of(0, 64, 48, 7));
  EXPECT_NE(base, key_of(0, 64, 32, 8));
  EXPECT_NE(base, key_of(0, 64, 32, 7, 3));  // ndim alone: different key, same hash
  EXPECT_EQ(cache_key_hash(base), cache_key_hash(key_of(0, 64, 32, 7, 3)));
  CacheKey matmul = base;
  matmul.space = KeySpace::kMatmul;
  EXPECT_NE(base, matmul);
}

TEST_F(CacheTest, HitReturnsTheSharedEntryAndCountsItsCost) {
  CompileCache cache(1 << 20);
  EXPECT_EQ(cache.size_bytes(), 0u);
  EXPECT_EQ(cache.lookup(key_of(3, 64, 256)), nullptr);
  auto inserted = cache.insert(make_entry(key_of(3, 64, 256), 5000));
  ASSERT_NE(inserted, nullptr);
  EXPECT_EQ(cache.size_bytes(), 5000u);
  auto hit = cache.lookup(key_of(3, 64, 256));
  EXPECT_EQ(hit.get(), inserted.get());
  EXPECT_EQ(cache.lookup(key_of(3, 64, 256, 0, 3)), nullptr);
  EXPECT_EQ(cache.insert(nullptr), nullptr);
  EXPECT_EQ(cache.size_bytes(), 5000u);
}

TEST_F(CacheTest, EqualKeyReplacesAndReleasesOnceNoHolderIsLeft) {
  CompileCache cache(1 << 20);
  auto first = cache.insert(make_entry(key_of(3, 64, 256), 5000));
  auto second = cache.insert(make_entry(key_of(3, 64, 256), 7000));
  EXPECT_EQ(cache.size_bytes(), 7000u);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.lookup(key_of(3, 64, 256)).get(), second.get());
  EXPECT_EQ(released(), 0);  // `first` still holds the replaced entry
  EXPECT_TRUE(first->has_program);
  first.reset();
  EXPECT_EQ(released(), 1);
  second.reset();
  EXPECT_EQ(released(), 1);  // the cache still holds the new one
}

TEST_F(CacheTest, EvictsLeastRecentlyUsedFirst) {
  CompileCache cache(3000);
  cache.insert(make_entry(key_of(3, 16, 16), 1000));  // A
  cache.insert(make_entry(key_of(3, 32, 16), 1000));  // B
  cache.insert(make_entry(key_of(3, 48, 16), 1000));  // C
  ASSERT_NE(cache.lookup(key_of(3, 16, 16)), nullptr);  // A is now the most recent
  cache.insert(make_entry(key_of(3, 64, 16), 1000));  // D evicts B
  EXPECT_EQ(cache.lookup(key_of(3, 32, 16)), nullptr);
  EXPECT_EQ(released(), 1);
  cache.insert(make_entry(key_of(3, 80, 16), 2000));  // E evicts C, then A
  EXPECT_EQ(cache.lookup(key_of(3, 48, 16)), nullptr);
  EXPECT_EQ(cache.lookup(key_of(3, 16, 16)), nullptr);
  EXPECT_NE(cache.lookup(key_of(3, 64, 16)), nullptr);
  EXPECT_NE(cache.lookup(key_of(3, 80, 16)), nullptr);
  EXPECT_EQ(cache.size_bytes(), 3000u);
  EXPECT_EQ(released(), 3);
}

TEST_F(CacheTest, OversizedEntryEmptiesTheCacheAndStaysUntilTheNextInsert) {
  CompileCache cache(3000);
  cache.insert(make_entry(key_of(3, 16, 16), 1000));
  cache.insert(make_entry(key_of(3, 32, 16), 1000));
  cache.insert(make_entry(key_of(3, 48, 16), 5000));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.size_bytes(), 5000u);
  cache.insert(make_entry(key_of(3, 64, 16), 100));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.size_bytes(), 100u);
  EXPECT_EQ(released(), 3);
}

TEST_F(CacheTest, HoldersOutliveEvictionAndFlush) {
  CompileCache cache(1500);
  auto held = cache.insert(make_entry(key_of(3, 16, 16), 1000));
  cache.insert(make_entry(key_of(3, 32, 16), 1000));  // evicts the held entry
  EXPECT_EQ(cache.lookup(key_of(3, 16, 16)), nullptr);
  EXPECT_EQ(released(), 0);
  EXPECT_NE(held->program, nullptr);
  cache.flush();
  EXPECT_EQ(cache.size_bytes(), 0u);
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(released(), 1);  // the unheld one went with the flush
  held.reset();
  EXPECT_EQ(released(), 2);
}

TEST_F(CacheTest, EntryWithoutProgramReleasesNothing) {
  CompileCache cache(1 << 20);
  auto entry = std::make_unique<CacheEntry>();
  entry->key = key_of(0, 64, 16);
  entry->cost = 10;
  bool called = false;
  entry->release = [&called](runtime::AneProgram*) { called = true; };
  cache.insert(std::move(entry));
  cache.flush();
  EXPECT_FALSE(called);
}

TEST_F(CacheTest, ConcurrentInsertLookupAndFlushKeepAccountsStraight) {
  CompileCache cache(8 * 1000);
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        CacheKey key = key_of(3, 16 * (1 + (i + t) % 12), 16);
        auto hit = cache.lookup(key);
        if (!hit) {
          created.fetch_add(1);
          hit = cache.insert(make_entry(key, 1000));
        }
        EXPECT_EQ(hit->key, key);
        EXPECT_NE(hit->program, nullptr);
        if (t == 0 && i % 97 == 0) cache.flush();
        (void)cache.size_bytes();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.size_bytes(), cache.capacity());
  EXPECT_EQ(cache.size_bytes(), 1000u * cache.entry_count());
  const int cached = static_cast<int>(cache.entry_count());
  EXPECT_EQ(released(), created.load() - cached);
  cache.flush();
  EXPECT_EQ(released(), created.load());
}

// Destroying a dropped program is slow; a flush does not do it alone while
// other threads compile: each insert destroys two of the dropped entries
// first (alone, the flushing thread fell behind and the dropped programs piled
// up). The flush returns once every entry it dropped is destroyed.
TEST_F(CacheTest, ConcurrentInsertsHelpDestroyWhatAFlushDropped) {
  CompileCache cache;
  constexpr int kFlushed = 200;
  std::atomic<int> released_elsewhere{0};
  const std::thread::id flusher_id_unset{};
  std::atomic<std::thread::id> flusher_id{flusher_id_unset};
  for (int i = 0; i < kFlushed; ++i) {
    auto entry = make_entry(key_of(3, 16 + i, 16), 100);
    auto count = entry->release;
    entry->release = [count, &flusher_id, &released_elsewhere](runtime::AneProgram* program) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a model directory's removal
      if (std::this_thread::get_id() != flusher_id.load()) released_elsewhere++;
      count(program);
    };
    cache.insert(std::move(entry));
  }
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    flusher_id = std::this_thread::get_id();
    cache.flush();
    flushed = true;
  });
  while (flusher_id.load() == flusher_id_unset) std::this_thread::yield();
  int inserted = 0;
  while (!flushed.load() && inserted < 1000) cache.insert(make_entry(key_of(5, 16, 16 + inserted++), 100));
  flusher.join();
  EXPECT_EQ(released(), kFlushed);  // every flushed entry, none of the new ones
  EXPECT_GT(released_elsewhere.load(), 0);
  EXPECT_EQ(cache.entry_count(), size_t(inserted));
}

}  // namespace
}  // namespace vorn::core
