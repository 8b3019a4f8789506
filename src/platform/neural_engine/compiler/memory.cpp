// Arena placement by liveness: a value occupies its bytes from the step that
// writes it to the last step that reads it; later values reuse freed ranges
// (first fit). The peak of live bytes is the on-chip memory estimate.
#include <algorithm>
#include <list>

#include "platform/neural_engine/compiler/compiler.h"

namespace vorn::neural_engine {
namespace {

uint64_t footprint(const PlanTensor& t) {
  uint64_t n = std::max<uint64_t>(t.byte_size(), 1);
  return (n + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
}

struct Range {
  uint64_t offset, size;
};

}  // namespace

void assign_memory(Plan& plan) {
  const size_t n = plan.tensors.size();
  std::vector<size_t> last_use(n, 0);
  std::vector<std::vector<uint32_t>> defined(plan.steps.size());
  for (size_t s = 0; s < plan.steps.size(); ++s) {
    for (uint32_t t : step_reads(plan, plan.steps[s])) last_use[t] = std::max(last_use[t], s);
    for (uint32_t t : step_writes(plan, plan.steps[s])) {
      if (plan.tensors[t].storage != Storage::arena) continue;
      defined[s].push_back(t);
      last_use[t] = std::max(last_use[t], s);
    }
  }
  std::list<Range> free_ranges;
  std::vector<std::pair<size_t, uint32_t>> live;  // (last use, tensor)
  uint64_t end = 0, live_bytes = 0, peak = 0;
  for (size_t s = 0; s < plan.steps.size(); ++s) {
    // Release what the previous steps were the last to read.
    for (auto it = live.begin(); it != live.end();) {
      if (it->first < s) {
        const PlanTensor& t = plan.tensors[it->second];
        free_ranges.push_back({t.offset, footprint(t)});
        live_bytes -= t.byte_size();
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    free_ranges.sort([](const Range& a, const Range& b) { return a.offset < b.offset; });
    for (auto it = free_ranges.begin(); it != free_ranges.end();) {  // merge neighbours
      auto next = std::next(it);
      if (next != free_ranges.end() && it->offset + it->size == next->offset) {
        it->size += next->size;
        free_ranges.erase(next);
      } else {
        ++it;
      }
    }
    for (uint32_t t : defined[s]) {
      PlanTensor& tensor = plan.tensors[t];
      uint64_t size = footprint(tensor);
      auto fit = std::find_if(free_ranges.begin(), free_ranges.end(), [&](const Range& r) { return r.size >= size; });
      if (fit != free_ranges.end()) {
        tensor.offset = fit->offset;
        fit->offset += size;
        fit->size -= size;
        if (fit->size == 0) free_ranges.erase(fit);
      } else {
        tensor.offset = end;
        end += size;
      }
      live.push_back({last_use[t], t});
      live_bytes += tensor.byte_size();
    }
    peak = std::max(peak, live_bytes);
  }
  plan.arena_bytes = end;
  plan.live_intermediate_bytes = peak;
}

}  // namespace vorn::neural_engine
