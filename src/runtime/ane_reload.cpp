// Bringing a compiled program back onto the engine without compiling it:
// reloading it from its model directory, and loading a precompiled program
// file in place of a stub's.
#include <exception>
#include <filesystem>
#include <memory>

#include "mil/mil_text.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"
#include "runtime/framework_calls.h"
#include "runtime/model_directory.h"

namespace vorn::runtime {

using foundation::Dict;
using foundation::Value;

namespace {

namespace fs = std::filesystem;

// Unload (whatever it answers), then load from the model directory.
bool reload(AneProgram& program, std::string* failure) {
  Value ignored = foundation::send(program.model, selectors::unload(), {Value(kQoS)});
  return send_checked(program.model, selectors::load(), {Value(kQoS), Value(Dict{})}, failure);
}

bool delta_reload(AneProgram* program) {
  if (!program || !program->model || ane_state() != kAneAvailable) {
    ane_set_error("ane_delta_reload: invalid program or ANE unavailable");
    return false;
  }
  if (program->model_dir.empty()) {
    ane_set_error("ane_delta_reload: model_dir not set");
    return false;
  }
  std::string failure;
  ReloadGate::Reload alone(program->reload_gate);
  if (!reload(*program, &failure)) {
    ane_set_error("ane_delta_reload: load failed: %s", failure.c_str());
    return false;
  }
  return true;
}

// The stub whose compiled file is replaced: one relu of the given shape.
std::string stub_text(int32_t channels, int32_t seq, const std::string& input_name,
                      const std::string& output_name) {
  const std::string type = mil::activation_type(1, channels, 1, seq);
  return std::string(mil::kProgramHeader) + "    func main<ios18>(" + type + " " + input_name + ") {\n" +
         "        " + type + " " + output_name + " = relu(x=" + input_name +
         ")[name=string(\"hwx_stub\")];\n" + "    } -> (" + output_name + ");\n" + "}\n";
}

// The relative path of the first entry below the directory, in walk order,
// that ends in ".hwx"; empty when there is none.
std::string first_program_file(const std::string& directory) {
  std::error_code code;
  for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, code), end;
       !code && it != end; it.increment(code)) {
    const std::string relative = it->path().lexically_relative(directory).string();
    if (relative.size() >= 4 && relative.compare(relative.size() - 4, 4, ".hwx") == 0) return relative;
  }
  return {};
}

// Steps after the stub is loaded; false with the error set. The caller
// releases the stub on failure.
bool replace_program_file(AneProgram& stub, const std::vector<uint8_t>& hwx_bytes) {
  const std::string relative = first_program_file(stub.model_dir);
  if (relative.empty()) {
    ane_set_error("ane_load_hwx: no .hwx file found in model_dir %s", stub.model_dir.c_str());
    return false;
  }
  const std::string target = stub.model_dir + "/" + relative;
  std::string failure;
  if (!replace_model_file(stub.model_directory, relative, hwx_bytes, &failure)) {
    ane_set_error("ane_load_hwx: write to %s failed", target.c_str());
    return false;
  }
  if (!reload(stub, &failure)) {
    ane_set_error("ane_load_hwx: reload failed: %s", failure.c_str());
    return false;
  }
  return true;
}

AneProgram* load_hwx(const std::vector<uint8_t>& hwx_bytes, int32_t channels, int32_t seq,
                     const std::string& input_name, const std::string& output_name, const std::string& name) {
  if (ane_state() != kAneAvailable) {
    ane_set_error("ane_load_hwx: ANE not available: %s", ane_load_error());
    return nullptr;
  }
  const std::string stub_name = name.empty() ? "hwx_stub" : name + "_stub";
  AneProgram* stub = ane_compile_load(stub_text(channels, seq, input_name, output_name), {}, stub_name);
  if (!stub) return nullptr;
  bool replaced = false;
  try {
    replaced = replace_program_file(*stub, hwx_bytes);
  } catch (const std::exception& e) {
    ane_set_error("ane_load_hwx: %s", e.what());
  }
  if (!replaced) {
    ane_release(stub);
    return nullptr;
  }
  stub->input_names = {input_name};
  stub->output_names = {output_name};
  stub->name = name;
  return stub;
}

}  // namespace

bool ane_delta_reload(AneProgram* program) {
  try {
    return delta_reload(program);
  } catch (const std::exception& e) {
    ane_set_error("ane_delta_reload: %s", e.what());
  } catch (...) {
    ane_set_error("ane_delta_reload: unknown exception");
  }
  return false;
}

AneProgram* ane_load_hwx(const std::vector<uint8_t>& hwx_bytes, int32_t channels, int32_t seq,
                         const std::string& input_name, const std::string& output_name, const std::string& name) {
  try {
    return load_hwx(hwx_bytes, channels, seq, input_name, output_name, name);
  } catch (const std::exception& e) {
    ane_set_error("ane_load_hwx: %s", e.what());
  } catch (...) {
    ane_set_error("ane_load_hwx: unknown exception");
  }
  return nullptr;
}

}  // namespace vorn::runtime
