// Compiling and loading MIL programs into AneProgram records, releasing them,
// and running requests on them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mil/mil_text.h"
#include "platform/foundation/object.h"
#include "platform/iosurface/iosurface.h"
#include "runtime/model_directory.h"
#include "runtime/reload_gate.h"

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
  // The directories made for this program alone (its model directory, a
  // compiled-model bundle's): removed with the program.
  OwnedDirectory model_directory;
  OwnedDirectory bundle_directory;
  std::vector<mil::WeightFile> weights;
  std::vector<std::string> input_names;
  // False only for a program whose signature declares no inputs: its outputs
  // come from its constants, and it runs with an empty input list.
  bool takes_inputs = true;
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
  // Serialises client executions: they share the staging surfaces and the
  // first-time mapping.
  std::mutex client_lock;
  // Keeps in-memory runs out of a delta reload's unload-load window.
  ReloadGate reload_gate;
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

// Unloads and loads again from the model directory, without compiling.
bool ane_delta_reload(AneProgram* program);
// Compiles a one-activation stub of shape [1, channels, 1, seq], replaces its
// compiled program file by hwx_bytes and reloads.
AneProgram* ane_load_hwx(const std::vector<uint8_t>& hwx_bytes, int32_t channels, int32_t seq,
                         const std::string& input_name, const std::string& output_name, const std::string& name);
// Loads a compiled-model bundle through the client connection, for one input
// [1, in_channels, 1, in_seq] and one output [1, out_channels, 1, out_seq].
AneProgram* ane_load_mlmodelc(const std::string& bundle_path, int32_t in_channels, int32_t in_seq,
                              int32_t out_channels, int32_t out_seq, const std::string& name);
// Runs a client-connection program on host fp16 rows: input holds
// in_channels x in_seq values, output room for out_channels x out_seq.
bool ane_execute_client(AneProgram* program, const void* input, void* output);

// How one client-connection tensor lies in its staging surface.
struct ClientSurfaceLayout {
  uint64_t row_stride = 0;  // bytes between channel rows
  uint64_t alloc_size = 0;  // bytes of the surface
};
// The default rows (seq values rounded up to 64 bytes) and size (at least
// 49152 bytes), replaced by the strides the model reports where non-zero. The
// size always holds row_stride x channels, the bytes the copies touch; it is
// 0 when that product overflows 64 bits (a plane stride no model can mean).
ClientSurfaceLayout client_surface_layout(int32_t channels, int32_t seq, uint64_t batch_stride,
                                          uint64_t plane_stride);

}  // namespace vorn::runtime
