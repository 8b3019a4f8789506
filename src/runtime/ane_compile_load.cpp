/*
 * Builds a program from MIL text and weight blobs through the in-memory model classes. Weight
 * names are validated first. The text and weights then become a descriptor and a model, whose hex
 * identifier is checked and used to name a fresh directory holding the text and weights. After
 * compile and load, either failing removes that directory. The record keeps the model, the inner
 * model and program objects for direct requests when both are found, the parameter names, and
 * whether the program takes inputs; exceptions become error text in ane_compile_load.
 */
#include <cstdio>
#include <exception>

#include "mil/mil_signature.h"
#include "platform/foundation/temporary_directory.h"
#include "runtime/ane_loader.h"
#include "runtime/ane_program.h"
#include "runtime/framework_calls.h"
#include "runtime/model_directory.h"

namespace vorn::runtime {

using foundation::Data;
using foundation::Dict;
using foundation::Id;
using foundation::Value;

namespace {

// Weight keys join this prefix and the file name, so "w.bin" becomes "@model_path/weights/w.bin".
constexpr const char* kWeightKeyPrefix = "@model_path/weights/";

// The bytes are copied into a shared immutable buffer, so the caller's memory need not outlive the
// value.
Data data_of(const void* bytes, size_t size) {
  auto p = static_cast<const uint8_t*>(bytes);
  return std::make_shared<const foundation::Bytes>(p, p + size);
}

// Spill check; an exception raised by the model counts as no spill.
bool check_spill(const Id& model, const std::string& name) {
  try {
    if (!foundation::responds_to(model, selectors::intermediate_buffer_handle())) return false;
    uint64_t handle = foundation::send(model, selectors::intermediate_buffer_handle()).as_uint();
    // A zero handle means no intermediate buffer, so no spill.
    if (handle == 0) return false;
    std::fprintf(stderr,
                 "libvorn: WARNING: SRAM spill detected (intermediateBufferHandle=%llu) \u2014 model '%s' exceeds "
                 "~32 MB SRAM; expect ~30%% throughput drop\n",
                 (unsigned long long)handle, name.empty() ? "(unnamed)" : name.c_str());
    return true;
  } catch (...) {
    return false;
  }
}

AneProgram* compile_load(const std::string& mil_text, const std::vector<mil::WeightFile>& weights,
                         const std::string& name) {
  if (ane_state() != kAneAvailable) {
    ane_set_error("ANE not available: %s", ane_load_error());
    return nullptr;
  }
  // Weight names become paths below the model directory: only plain relative
  // names may, so that nothing is written outside it.
  for (const auto& weight : weights) {
    // Every name is checked before any framework object is built, so one bad name fails with
    // nothing created.
    if (!is_plain_relative_name(weight.name)) {
      ane_set_error("ane_compile_load: invalid weight file name '%s'", weight.name.c_str());
      return nullptr;
    }
  }
  const AneClasses& classes = ane_classes();
  Data text = data_of(mil_text.data(), mil_text.size());
  Dict weight_dict;
  for (const auto& weight : weights) {
    // Each weight entry holds offset 0 and a copy of the whole blob.
    weight_dict[kWeightKeyPrefix + weight.name] =
        Dict{{"offset", Value(0)}, {"data", Value(data_of(weight.bytes.data(), weight.bytes.size()))}};
  }

  Id descriptor = foundation::send(classes.in_memory_model_descriptor, selectors::model_with_mil_text(),
                                   {Value(text), Value(weight_dict), Value()})
                      .as_object();
  if (!descriptor) {
    ane_set_error("_ANEInMemoryModelDescriptor creation failed");
    return nullptr;
  }
  Id model = foundation::send(classes.in_memory_model, selectors::in_memory_model_with_descriptor(),
                              {Value(descriptor)})
                 .as_object();
  if (!model) {
    ane_set_error("_ANEInMemoryModel creation failed");
    return nullptr;
  }
  Value identifier_value = foundation::send(model, selectors::hex_string_identifier());
  const std::string* identifier = identifier_value.as_string();
  // The identifier must be a non-empty string before it can name a directory.
  if (!identifier || identifier->empty()) {
    ane_set_error("hexStringIdentifier returned empty string");
    return nullptr;
  }
  // Refusing '/' keeps the directory exactly one level below the temporary directory.
  if (!is_plain_relative_name(*identifier) || identifier->find('/') != std::string::npos) {
    ane_set_error("hexStringIdentifier returned an invalid directory name '%s'", identifier->c_str());
    return nullptr;
  }

  // The directory is made fresh for this model alone, with the text and the
  // weight files the compiler may look for; any file that cannot be written
  // fails the compilation here rather than as a missing weight later.
  const std::string model_dir = foundation::temporary_directory() + *identifier;
  OwnedDirectory directory;
  std::string failure;
  // `directory` is filled on success and later moved into the record. The compile and load
  // failures below remove it explicitly.
  if (!create_model_directory(*identifier, mil_text, weights, &directory, &failure)) {
    ane_set_error("ane_compile_load: model directory %s: %s", model_dir.c_str(), failure.c_str());
    return nullptr;
  }
  if (!send_checked(model, selectors::compile(), {Value(kQoS), Value(Dict{})}, &failure)) {
    ane_set_error("ANE compile failed: %s", failure.c_str());
    remove_owned_directory(directory);  // no program will ever read it
    return nullptr;
  }
  if (!send_checked(model, selectors::load(), {Value(kQoS), Value(Dict{})}, &failure)) {
    ane_set_error("ANE load failed: %s", failure.c_str());
    remove_owned_directory(directory);
    return nullptr;
  }
  // Spill is checked only after a successful load; exceptions count as no spill.
  bool spill = check_spill(model, name);

  auto program = std::make_unique<AneProgram>();
  program->model = model;
  program->sram_spill = spill;
  // If either object is missing, the three direct-request fields keep their defaults. execute then
  // falls back to sending evaluate to the model.
  Id inner_model = foundation::value_for_key(model, "model").as_object();
  Id program_object = foundation::value_for_key(inner_model, "program").as_object();
  if (inner_model && program_object) {
    program->inner_model = inner_model;
    program->program = program_object;
    program->string_id = foundation::send(inner_model, selectors::string_id()).as_int();
  }
  // The total counts the text and every weight blob's bytes.
  program->byte_size = mil_text.size();
  for (const auto& weight : weights) program->byte_size += weight.bytes.size();
  program->name = name;
  program->model_dir = model_dir;
  program->model_directory = directory;
  program->weights = weights;
  program->input_names = parse_mil_input_names(mil_text);
  const mil::MilSignature signature = mil::parse_mil_signature(mil_text);
  // Takes inputs is false only when the signature declares no inputs but at least one output. With
  // neither declared, the program still counts as taking inputs.
  program->takes_inputs = !(signature.inputs.empty() && !signature.outputs.empty());
  program->output_names = parse_mil_output_names(mil_text);
  return program.release();
}

}  // namespace

AneProgram* ane_compile_load(const std::string& mil_text, const std::vector<mil::WeightFile>& weights,
                             const std::string& name) {
  try {
    return compile_load(mil_text, weights, name);
  } catch (const std::exception& e) {
    ane_set_error("ane_compile_load: %s", e.what());
  } catch (...) {
    ane_set_error("ane_compile_load: unknown exception");
  }
  return nullptr;
}

}  // namespace vorn::runtime
