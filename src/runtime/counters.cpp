/*
 * Opens the hardware-counter library once per process, resolves its calls by name, and subscribes
 * to up to three counter groups. Sampling then takes one sample per subscription. Reducing two
 * such lists fills AneHwStats. The once-only body writes `record` and then sets `available`;
 * sampling and reduction read `record` only after seeing `available` true. The library is looked
 * for at a test override path, then beside this module, then in each of the loader's search
 * directories, and finally by bare name.
 */
#include "runtime/counters.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <link.h>
#include <mutex>
#include <utility>

#include "platform/ioreport/open_library.h"

namespace vorn::runtime {

namespace {

// Written once by ioreport_init, read-only afterwards.
struct CounterRecord {
  // Stays all null unless every name resolves; a partial resolution is cleared again.
  IOReportFunctions functions;
  // (subscription, subscribed channels), at most one per group.
  std::vector<std::pair<cf::Owned<cf::Object>, cf::OwnedMutableDictionary>> subscriptions;
};

std::once_flag init_flag;
// Set even when initialisation throws, so it tells whether the attempt happened, not whether it
// worked.
std::atomic<bool> initialised{false};
// True only when at least one group yielded a subscription.
std::atomic<bool> available{false};
CounterRecord record;

std::mutex library_path_mutex;
// Guarded by library_path_mutex; when non-empty, it is the only candidate.
std::string library_path;  // set by tests only

// Subscription order, and therefore the order of samples, follows this list. Groups that fail are
// skipped, so fewer than three entries can exist.
constexpr const char* kGroups[] = {"Energy Model", "SoC Stats", "PMP"};

template <class F>
bool resolve(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
  // False when the symbol is missing; the pointer is then null.
  return *function != nullptr;
}

bool resolve_all(void* library, IOReportFunctions* f) {
  // Stops at the first missing name, leaving the later pointers null.
  return resolve(library, "IOReportCopyChannelsInGroup", &f->copy_channels_in_group) &&
         resolve(library, "IOReportCreateSubscription", &f->create_subscription) &&
         resolve(library, "IOReportCreateSamples", &f->create_samples) &&
         resolve(library, "IOReportCreateSamplesDelta", &f->create_samples_delta) &&
         resolve(library, "IOReportChannelGetFormat", &f->channel_get_format) &&
         resolve(library, "IOReportChannelGetChannelName", &f->channel_get_channel_name) &&
         resolve(library, "IOReportChannelGetSubGroup", &f->channel_get_sub_group) &&
         resolve(library, "IOReportSimpleGetIntegerValue", &f->simple_get_integer_value) &&
         resolve(library, "IOReportStateGetCount", &f->state_get_count) &&
         resolve(library, "IOReportStateGetResidency", &f->state_get_residency);
}

void* open_first_candidate() {
  for (const std::string& path : ioreport_library_candidates()) {
    std::string ignored;
    // The first candidate that opens wins; the open errors of earlier candidates are discarded.
    if (void* library = ioreport::open_library(path, RTLD_NOW | RTLD_LOCAL, &ignored)) return library;
  }
  return nullptr;
}

void subscribe(const IOReportFunctions& f, const char* group) {
  cf::DictionaryRef channels;
  {
    cf::Owned<cf::String> name(cf::string_create(group));
    // The name is released at the end of this block, and the copied channel dictionary is released
    // once it has been copied.
    channels = f.copy_channels_in_group(name.get(), nullptr, 0, 0, 0);
  }
  if (!channels) return;
  cf::OwnedMutableDictionary copy(cf::dictionary_mutable_copy(channels));
  cf::release(channels);
  if (!copy) return;
  cf::MutableDictionaryRef subscribed = nullptr;
  cf::Owned<cf::Object> subscription(f.create_subscription(nullptr, copy.get(), &subscribed, 0, nullptr));
  // Takes ownership of whatever the call wrote into subscribed, even if the subscription then
  // fails.
  cf::OwnedMutableDictionary subscribed_owner(subscribed);
  if (!subscription) return;
  // Keeps the dictionary the subscription reported, or else the copy that was passed in.
  record.subscriptions.emplace_back(std::move(subscription), subscribed ? std::move(subscribed_owner)
                                                                        : std::move(copy));
}

// The directories the loader searches for the dependencies of the module
// that holds this code: its run path, LD_LIBRARY_PATH and the system's. Asked
// of the loader directly, because a dlopen made through an interceptor (as
// sanitizers install) would search the interceptor's run path instead.
std::vector<std::string> loader_directories(void* module) {
  std::vector<std::string> directories;
  Dl_serinfo size{};
  // The first query only returns the buffer size needed; a size smaller than the header means
  // there is nothing to read.
  if (dlinfo(module, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo)) return directories;
  // Sized in max_align_t units so the header is aligned. With 16-byte units, a size of 100 becomes
  // 7 units, or 112 bytes.
  std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
  auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
  *info = size;
  if (dlinfo(module, RTLD_DI_SERINFO, info) != 0) return directories;
  for (unsigned i = 0; i < info->dls_cnt; ++i) directories.emplace_back(info->dls_serpath[i].dls_name);
  return directories;
}

void initialise() {
  void* library = open_first_candidate();
  if (!library) return;
  if (!resolve_all(library, &record.functions)) {
    // The library is closed only on failure; on success it stays open for the process.
    dlclose(library);
    record.functions = {};
    return;
  }
  for (const char* group : kGroups) subscribe(record.functions, group);
  available.store(!record.subscriptions.empty());
}

}  // namespace

void ioreport_set_library_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(library_path_mutex);
  library_path = path;
}

std::vector<std::string> ioreport_library_candidates() {
  {
    std::lock_guard<std::mutex> lock(library_path_mutex);
    if (!library_path.empty()) return {library_path};
  }
  std::vector<std::string> candidates;
  Dl_info info{};
  void* module = nullptr;
  // RTLD_DL_LINKMAP also returns the link map of the module holding ioreport_init, which then
  // serves as its handle for dlinfo.
  if (dladdr1(reinterpret_cast<void*>(&ioreport_init), &info, &module, RTLD_DL_LINKMAP)) {
    const std::string path = info.dli_fname ? info.dli_fname : "";
    const size_t slash = path.rfind('/');
    // For a module at /opt/lib/x.so, this candidate is /opt/lib/ followed by the library name.
    if (slash != std::string::npos) candidates.push_back(path.substr(0, slash + 1) + ioreport::kLibraryName);
    if (module) {
      for (const std::string& directory : loader_directories(module)) {
        candidates.push_back(directory + "/" + ioreport::kLibraryName);
      }
    }
  }
  // The bare name comes last and leaves the search to dlopen itself.
  candidates.push_back(ioreport::kLibraryName);
  return candidates;
}

// A counter problem is never an error: whatever fails here leaves the
// counters unavailable.
void ioreport_init() {
  std::call_once(init_flag, [] {
    try {
      initialise();
    } catch (const std::exception&) {
      available.store(false);
    }
    initialised.store(true);
  });
}

bool ioreport_initialised() { return initialised.load(); }

bool ioreport_available() { return available.load(); }

// Sampling and reducing never fail an execution: a list cut short by an
// exception no longer matches the other one, so the pair is not reduced.
CounterSamples ioreport_sample() {
  CounterSamples list;
  // Returns an empty list until initialisation has made the counters available.
  if (!available.load()) return list;
  try {
    list.samples.reserve(record.subscriptions.size());
    for (const auto& [subscription, channels] : record.subscriptions) {
      list.samples.emplace_back(record.functions.create_samples(subscription.get(), channels.get(), nullptr));
    }
  } catch (const std::exception&) {
    list.samples.clear();
  }
  return list;
}

void ioreport_compute_stats(CounterSamples before, CounterSamples after, AneHwStats* stats) {
  // When the counters are unavailable, *stats is left untouched; an exception during reduction
  // sets available to 0.
  if (!available.load() || !stats) return;
  try {
    reduce_counter_samples(record.functions, std::move(before), std::move(after), stats);
  } catch (const std::exception&) {
    stats->available = 0;
  }
}

}  // namespace vorn::runtime
