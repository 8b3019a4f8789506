// Compiling and loading MIL programs into AneProgram records, releasing them,
// and running requests on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mil/mil_text.h"
#include "platform/foundation/object.h"
#include "platform/iosurface/iosurface.h"

namespace vorn::runtime {

struct AneHwStats {
  float ane_bw_utilization = 0;
  float avg_bw_state = 0;
  int32_t peak_bw_state = 0;
  int64_t ane_energy_units = 0;
  uint64_t throttle_ns = 0;
  int32_t available = 0;
};

struct AneProgram {
  foundation::Id model;  // the in-memory model (Path A); null for Path B
  foundation::Id program;
  foundation::Id inner_model;
  int64_t string_id = 0;
  uint64_t byte_size = 0;
  bool sram_spill = false;
  std::string name;
  std::string model_dir;
  std::vector<mil::WeightFile> weights;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  // Path B (client connection).
  foundation::Id client;
  foundation::Id client_model;
  iosurface::SurfaceRef input_surface = nullptr;
  iosurface::SurfaceRef output_surface = nullptr;
  foundation::Id input_object;
  foundation::Id output_object;
  foundation::Id request;
  bool surfaces_mapped = false;
  uint64_t input_alloc_size = 0, output_alloc_size = 0;
  uint64_t input_row_stride = 0, output_row_stride = 0;
  int32_t in_channels = 0, out_channels = 0, in_seq = 0, out_seq = 0;
};

// Null on failure, with ane_last_error() set.
AneProgram* ane_compile_load(const std::string& mil_text, const std::vector<mil::WeightFile>& weights,
                             const std::string& name);
void ane_release(AneProgram* program);

std::vector<std::string> parse_mil_input_names(const std::string& mil_text);
std::vector<std::string> parse_mil_output_names(const std::string& mil_text);

bool ane_execute_multi(AneProgram* program, const std::vector<iosurface::SurfaceRef>& inputs,
                       const std::vector<iosurface::SurfaceRef>& outputs, AneHwStats* stats);
bool ane_execute(AneProgram* program, iosurface::SurfaceRef input, iosurface::SurfaceRef output);

}  // namespace vorn::runtime
