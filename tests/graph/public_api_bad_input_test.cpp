// Bad input through every public C entry point: each call returns its failure
// status (or NULL) with a last-error text that names the call and the fault,
// and nothing crashes. Inputs the other tests cover one by one are gathered
// here as one table, with the counts whose 32-bit products overflow.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graph_test_support.h"
#include "libvorn.h"

namespace vorn::graph_test {
namespace {

// One row of the table below. Entry and what form the trace label, call makes the single library
// call under test, and status is the exact value it must return, or kAccepted when any
// non-negative value will do.
struct BadInput {
  const char* entry;
  const char* what;
  std::function<long long()> call;  // pointer results as 0 (NULL) or 1
  // Compared with EXPECT_EQ against the call's result, so pointer rows expect 0 (NULL) here and
  // the one accepted pointer row expects 1.
  long long status;
  // A null message skips both text checks. A message of "" matches any text through find, so such
  // a row only demands that the last-error text changed.
  const char* message;  // a part of the last-error text
};

// Turns a pointer result into 1 or 0, so entries that return handles fit the same long long status
// column as those that return codes.
long long non_null(const void* p) { return p != nullptr; }
// Inputs the API documents as accepted: a new id (or handle) comes back.
constexpr long long kAccepted = LLONG_MIN;

// Copies at most four dims, leaving the rest zero from the value-initialised struct, and sets ndim
// on its own. This lets a row give an ndim that disagrees with the dims it lists, as the ndim 0
// and ndim 7 rows do.
libvorn_shape_t shape_of(std::vector<int32_t> dims, int32_t ndim) {
  libvorn_shape_t s{};
  for (size_t i = 0; i < dims.size() && i < 4; ++i) s.dims[i] = dims[i];
  s.ndim = ndim;
  return s;
}

// A one-op graph on a [1, 8, 1, 32] input with the given op code: 1 when it
// compiles.
long long compiles_with_op(int32_t code) {
  // Each call builds a fresh graph, so the bad op code never reaches the shared graph used by the
  // other rows.
  GraphPtr g = new_graph();
  const int32_t x = input(g.get(), 8, 32);
  // The op code is passed through to add_op here. The rows built on this function expect the
  // refusal to come only from libvorn_graph_compile.
  const int32_t y = op(g.get(), code, {uint32_t(x)}, 8, 32);
  // A failed build returns -1, not 0, so the row fails instead of passing as a refused compile.
  if (y < 0 || libvorn_graph_mark_output(g.get(), uint32_t(y), "y") != 0) return -1;
  libvorn_compiled_graph_t* compiled = libvorn_graph_compile(g.get());
  // Released before the null test on the next line. Only the pointer value is read after this,
  // never the object, and a NULL compiled graph goes to release as the harmless case this test
  // checks at its end.
  libvorn_compiled_graph_release(compiled);
  return compiled != nullptr;
}

// The valid objects are built first so that each row can vary a single argument and leave the rest
// correct: a SILU handle, a MIL program, an open graph, and a compiled graph.
TEST(PublicApiBadInput, EveryEntryPointRefusesWithAStatusAndAMessage) {
  // Without the library available every row would fail for a reason other than its bad input.
  ASSERT_EQ(libvorn_available(), 1);
  // 65536 zero fp16 values, 131072 bytes, used as both input and output. That is far more than any
  // row asks to read or write; the largest is the [1, 8, 1, 64] execute at 1024 bytes.
  std::vector<uint16_t> buffer(1 << 16, 0);
  void* out = buffer.data();
  const void* in = buffer.data();
  // Channels 8 and seq 32, the same shape as good below, so the execute rows differ from a valid
  // call only in the argument they name.
  libvorn_handle_t* silu = libvorn_compile(LIBVORN_OP_SILU, shape4(8, 32), nullptr, 0);
  ASSERT_NE(silu, nullptr) << libvorn_last_error();
  // One input and one output of [1, 1, 1, 8] fp16, 16 bytes each. The 512-byte sizes array is
  // therefore wrong for it, while the s16 array in the two-inputs row is right in size and wrong
  // only in count.
  libvorn_mil_t* mil = libvorn_mil_compile(
      "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1, 1, 1, 8]> x) {\n"
      "        tensor<fp16, [1, 1, 1, 8]> z = add(x=x, y=x)[name=string(\"z\")];\n    } -> (z);\n}\n",
      nullptr, nullptr, nullptr, 0);
  ASSERT_NE(mil, nullptr) << libvorn_last_error();
  GraphPtr graph = new_graph();
  // This must be tensor 0, because the add_op and pwl rows pass id 0 as their input.
  const int32_t x = input(graph.get(), 8, 32);
  ASSERT_EQ(x, 0);
  // The op's id is cast without a check. A negative result would wrap to a large id, mark_output
  // would refuse it, and this assertion would stop the test.
  ASSERT_EQ(libvorn_graph_mark_output(graph.get(), uint32_t(op(graph.get(), LIBVORN_OP_RELU, {0}, 8, 32)), "y"), 0);
  // One input and one output, each [1, 8, 1, 32] fp16, which is 8 × 32 × 2 = 512 bytes. The sizes
  // array and the counts in the graph_execute rows are built around these numbers.
  CompiledPtr compiled = compile(graph.get());
  ASSERT_TRUE(compiled);
  const libvorn_shape_t good = shape4(8, 32);
  // The same shape feeds the compile, execute and graph_add_input rows, and each of them must
  // refuse it.
  const libvorn_shape_t overflow = shape4(65536, 65536);  // C * S wraps to 0 in 32 bits
  // Both ids name tensor 0, the graph input. The rows pass a count of 1.
  const uint32_t ids[] = {0, 0};
  // 512 bytes fits the compiled graph's tensors. For the MIL program, which expects 16, it is the
  // wrong size.
  const size_t sizes[] = {512};
  // A weight name that climbs out of its directory. The row expects libvorn_mil_compile to refuse
  // it and to quote the name in its message.
  const char* names[] = {"../escape.bin"};
  const void* payload[] = {in};
  const size_t payload_sizes[] = {64};
  // Three samples. The pwl rows pass counts of 1 and 3, so the bound checks are reached with a
  // sample count that is otherwise acceptable.
  const float samples[] = {0, 1, 2};
  // The first request is valid and the second has op code -3. The batch row expects -4 for the
  // whole call.
  libvorn_compile_request_t requests[2] = {{LIBVORN_OP_SILU, good, nullptr, 0}, {-3, good, nullptr, 0}};
  // The batch may write into these. They are released after the loop whatever it did, and
  // releasing NULL is harmless.
  libvorn_handle_t* handles[2] = {nullptr, nullptr};

  // Rows run in order against the same graph and compiled graph. The accepted MATMUL add_op leaves
  // a node in graph for every later row, but nothing later compiles that graph, so its refusal
  // never shows here.
  const BadInput cases[] = {
      {"libvorn_set_backend", "unknown name", [] { libvorn_set_backend("gpu"); return 0LL; }, 0, "gpu"},
      {"libvorn_device_info", "null out", [] { return (long long)libvorn_device_info(nullptr); }, -7, ""},
      {"libvorn_compile", "op code -1", [&] { return non_null(libvorn_compile(-1, good, nullptr, 0)); }, 0, "-1"},
      {"libvorn_compile", "op code 10000", [&] { return non_null(libvorn_compile(10000, good, nullptr, 0)); }, 0, "10000"},
      {"libvorn_compile", "op code INT_MIN", [&] { return non_null(libvorn_compile(INT_MIN, good, nullptr, 0)); }, 0, ""},
      {"libvorn_compile", "ndim 0", [&] { return non_null(libvorn_compile(LIBVORN_OP_SILU, shape_of({1, 8, 1, 32}, 0), nullptr, 0)); }, 0, ""},
      // ndim above 4 reads the four dims there are (release the cached handle at once).
      {"libvorn_compile", "ndim 7", [&] { libvorn_handle_t* h = libvorn_compile(LIBVORN_OP_SILU, shape_of({1, 8, 1, 32}, 7), nullptr, 0); libvorn_release(h); return non_null(h); }, 1, nullptr},
      {"libvorn_compile", "negative channels", [&] { return non_null(libvorn_compile(LIBVORN_OP_SILU, shape4(-8, 32), nullptr, 0)); }, 0, ""},
      {"libvorn_compile", "zero seq", [&] { return non_null(libvorn_compile(LIBVORN_OP_SILU, shape4(8, 0), nullptr, 0)); }, 0, ""},
      {"libvorn_compile", "C*S overflows", [&] { return non_null(libvorn_compile(LIBVORN_OP_SILU, overflow, nullptr, 0)); }, 0, ""},
      {"libvorn_compile", "INT_MAX dims", [&] { return non_null(libvorn_compile(LIBVORN_OP_ADD, shape4(INT_MAX, INT_MAX), nullptr, 0)); }, 0, ""},
      {"libvorn_compile", "weights null with a length", [&] { return non_null(libvorn_compile(LIBVORN_OP_MATMUL, good, nullptr, 128)); }, 0, "libvorn_compile: weights is null but weights_len is 128"},
      {"libvorn_compile", "weights of the wrong length", [&] { return non_null(libvorn_compile(LIBVORN_OP_MATMUL, good, in, 6)); }, 0, ""},
      {"libvorn_compile_batch", "null requests", [&] { return (long long)libvorn_compile_batch(nullptr, 2, handles); }, -7, ""},
      {"libvorn_compile_batch", "null handles", [&] { return (long long)libvorn_compile_batch(requests, 2, nullptr); }, -7, ""},
      {"libvorn_compile_batch", "an op code out of range", [&] { return (long long)libvorn_compile_batch(requests, 2, handles); }, -4, ""},
      {"libvorn_execute", "null handle", [&] { return (long long)libvorn_execute(nullptr, in, out, good); }, -7, ""},
      {"libvorn_execute", "null input", [&] { return (long long)libvorn_execute(silu, nullptr, out, good); }, -7, ""},
      {"libvorn_execute", "null output", [&] { return (long long)libvorn_execute(silu, in, nullptr, good); }, -7, ""},
      {"libvorn_execute", "shape of another size", [&] { return (long long)libvorn_execute(silu, in, out, shape4(8, 64)); }, -7, ""},
      {"libvorn_execute", "C*S overflows", [&] { return (long long)libvorn_execute(silu, in, out, overflow); }, -7, ""},
      {"libvorn_execute2", "one-input op", [&] { return (long long)libvorn_execute2(silu, in, in, out, good); }, -5, "takes 1 inputs, got 2"},
      {"libvorn_delta_reload", "null handle", [] { return (long long)libvorn_delta_reload(nullptr); }, -7, ""},
      {"libvorn_matmul_f16", "null A", [&] { return (long long)libvorn_matmul_f16(nullptr, in, out, 8, 8, 8); }, -7, ""},
      {"libvorn_matmul_f16", "zero M", [&] { return (long long)libvorn_matmul_f16(in, in, out, 0, 8, 8); }, -7, ""},
      {"libvorn_matmul_f16", "negative N", [&] { return (long long)libvorn_matmul_f16(in, in, out, 8, 8, -8); }, -7, ""},
      {"libvorn_matmul_f32", "null C", [&] { return (long long)libvorn_matmul_f32((const float*)in, (const float*)in, nullptr, 8, 8, 8); }, -7, ""},
      {"libvorn_matmul_f32", "INT_MIN K", [&] { return (long long)libvorn_matmul_f32((const float*)in, (const float*)in, (float*)out, 8, INT_MIN, 8); }, -7, ""},
      {"libvorn_mil_compile", "null text", [] { return non_null(libvorn_mil_compile(nullptr, nullptr, nullptr, nullptr, 0)); }, 0, "null mil_text"},
      {"libvorn_mil_compile", "malformed MIL", [] { return non_null(libvorn_mil_compile("program(1.3)\n{ func main<ios18>(", nullptr, nullptr, nullptr, 0)); }, 0, "model.mil:"},
      {"libvorn_mil_compile", "binary bytes", [] { return non_null(libvorn_mil_compile("\x01\x02\xff\xfe", nullptr, nullptr, nullptr, 0)); }, 0, ""},
      {"libvorn_mil_compile", "weight name with ..", [&] { return non_null(libvorn_mil_compile("x", names, payload, payload_sizes, 1)); }, 0, "../escape.bin"},
      {"libvorn_mil_execute", "null handle", [&] { return (long long)libvorn_mil_execute(nullptr, &in, sizes, 1, &out, sizes, 1); }, -7, "null handle"},
      {"libvorn_mil_execute", "input of another size", [&] { return (long long)libvorn_mil_execute(mil, &in, sizes, 1, &out, sizes, 1); }, -7, "512 bytes"},
      {"libvorn_mil_execute", "two inputs for one", [&] { const void* two[] = {in, in}; const size_t s16[] = {16, 16}; return (long long)libvorn_mil_execute(mil, two, s16, 2, &out, s16, 1); }, -5, ""},
      {"libvorn_mil_execute_stats", "null input arrays", [&] { return (long long)libvorn_mil_execute_stats(mil, nullptr, sizes, 1, &out, sizes, 1, nullptr); }, -7, "null input arrays"},
      {"libvorn_mil_sram_spill", "null handle", [] { return (long long)libvorn_mil_sram_spill(nullptr); }, -1, nullptr},
      {"libvorn_graph_add_input", "null graph", [&] { return (long long)libvorn_graph_add_input(nullptr, "x", &good); }, -1, ""},
      {"libvorn_graph_add_input", "null shape", [&] { return (long long)libvorn_graph_add_input(graph.get(), "x", nullptr); }, -1, ""},
      {"libvorn_graph_add_input", "C*S overflows", [&] { return (long long)libvorn_graph_add_input(graph.get(), "x", &overflow); }, -1, ""},
      {"libvorn_graph_add_op", "null graph", [&] { return (long long)libvorn_graph_add_op(nullptr, LIBVORN_OP_RELU, ids, 1, &good, nullptr, 0); }, -1, ""},
      // Operation rules (the op code among them) are checked when the graph is compiled.
      {"libvorn_graph_compile", "op code -1", [] { return compiles_with_op(-1); }, 0, "compilation failed"},
      {"libvorn_graph_compile", "op code 10000", [] { return compiles_with_op(10000); }, 0, "compilation failed"},
      {"libvorn_graph_compile", "op code INT_MIN", [] { return compiles_with_op(INT_MIN); }, 0, "compilation failed"},
      {"libvorn_graph_add_op", "input id out of range", [&] { const uint32_t far[] = {4000000000u}; return (long long)libvorn_graph_add_op(graph.get(), LIBVORN_OP_RELU, far, 1, &good, nullptr, 0); }, -1, ""},
      {"libvorn_graph_add_op", "null ids with a count", [&] { return (long long)libvorn_graph_add_op(graph.get(), LIBVORN_OP_ADD, nullptr, 2, &good, nullptr, 0); }, -1, ""},
      {"libvorn_graph_add_op", "null shape", [&] { return (long long)libvorn_graph_add_op(graph.get(), LIBVORN_OP_RELU, ids, 1, nullptr, nullptr, 0); }, -1, ""},
      // NULL weights are no weights, whatever the length; the compile then refuses the MATMUL.
      {"libvorn_graph_add_op", "weights null with a length", [&] { return (long long)libvorn_graph_add_op(graph.get(), LIBVORN_OP_MATMUL, ids, 1, &good, nullptr, 128); }, kAccepted, nullptr},
      {"libvorn_graph_add_pwl_activation", "one sample", [&] { return (long long)libvorn_graph_add_pwl_activation(graph.get(), 0, &good, samples, 1, 0, 1); }, -1, ""},
      {"libvorn_graph_add_pwl_activation", "null samples", [&] { return (long long)libvorn_graph_add_pwl_activation(graph.get(), 0, &good, nullptr, 3, 0, 1); }, -1, ""},
      // Such an interval gives no segments: refused where it is given.
      {"libvorn_graph_add_pwl_activation", "x_min above x_max", [&] { return (long long)libvorn_graph_add_pwl_activation(graph.get(), 0, &good, samples, 3, 1, 0); }, -1, "x_min (1) must be below x_max (0), both finite"},
      {"libvorn_graph_add_pwl_activation", "NaN bound", [&] { return (long long)libvorn_graph_add_pwl_activation(graph.get(), 0, &good, samples, 3, NAN, 1); }, -1, "x_min (nan) must be below x_max (1), both finite"},
      {"libvorn_graph_add_pwl_activation", "x_min equal to x_max", [&] { return (long long)libvorn_graph_add_pwl_activation(graph.get(), 0, &good, samples, 3, 1, 1); }, -1, "x_min (1) must be below x_max (1), both finite"},
      {"libvorn_graph_mark_output", "null graph", [] { return (long long)libvorn_graph_mark_output(nullptr, 0, "y"); }, -7, ""},
      {"libvorn_graph_mark_output", "id out of range", [&] { return (long long)libvorn_graph_mark_output(graph.get(), 999, "y"); }, -7, ""},
      {"libvorn_graph_compile", "null graph", [] { return non_null(libvorn_graph_compile(nullptr)); }, 0, "null graph"},
      {"libvorn_graph_execute", "null compiled graph", [&] { return (long long)libvorn_graph_execute(nullptr, &in, sizes, 1, &out, sizes, 1); }, -7, ""},
      {"libvorn_graph_execute", "input of another size", [&] { const size_t s1k[] = {1024}; return (long long)libvorn_graph_execute(compiled.get(), &in, s1k, 1, &out, sizes, 1); }, -7, "1024"},
      {"libvorn_graph_execute", "null arrays", [&] { return (long long)libvorn_graph_execute(compiled.get(), nullptr, nullptr, 1, nullptr, nullptr, 1); }, -7, ""},
      {"libvorn_graph_execute", "no inputs", [&] { return (long long)libvorn_graph_execute(compiled.get(), &in, sizes, 0, &out, sizes, 1); }, -7, "libvorn_graph_execute: 0 inputs given, the graph has 1"},
      {"libvorn_graph_execute", "two outputs for one", [&] { void* two[] = {out, out}; const size_t both[] = {sizes[0], sizes[0]}; return (long long)libvorn_graph_execute(compiled.get(), &in, sizes, 1, two, both, 2); }, -7, "libvorn_graph_execute: 2 outputs given, the graph has 1"},
      {"libvorn_compiled_graph_output_count", "null", [] { return (long long)libvorn_compiled_graph_output_count(nullptr); }, -7, nullptr},
      {"libvorn_compiled_graph_output_shape", "index past the end", [&] { libvorn_shape_t s{}; return (long long)libvorn_compiled_graph_output_shape(compiled.get(), 1, &s); }, -7, nullptr},
      {"libvorn_compiled_graph_output_shape", "null shape", [&] { return (long long)libvorn_compiled_graph_output_shape(compiled.get(), 0, nullptr); }, -7, nullptr},
  };
  for (const BadInput& c : cases) {
    // Failures inside the loop then name the entry and the case, not only the loop line.
    SCOPED_TRACE(std::string(c.entry) + ": " + c.what);
    libvorn_set_log_level(0);
    // If a row's call left the last-error text untouched, the text would still be this one, and
    // the comparison with before would catch it.
    libvorn_device_info(nullptr);  // a known text, which every refusal replaces
    const std::string before = libvorn_last_error();
    const long long status = c.call();
    const std::string error = libvorn_last_error();
    // kAccepted rows get a new id or handle back, so only the sign is checked.
    if (c.status == kAccepted) {
      EXPECT_GE(status, 0);
    } else {
      EXPECT_EQ(status, c.status);
    }
    if (c.message) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      // A device_info refusal writes the same text as the reset above, so before and after are
      // equal for that row and cannot be compared.
      if (std::string(c.entry) != "libvorn_device_info") {
        EXPECT_NE(error, before);
      }
    }
    // One markdown table row per case, printed only for reading: the entry, the case, the actual
    // status and the actual text.
    std::printf("| `%s` | %s | %lld | %s |\n", c.entry, c.what, status, error.c_str());
  }
  // Anything the refused batch may have filled in is freed here, not inside its row.
  for (libvorn_handle_t* h : handles) libvorn_release(h);
  libvorn_release(silu);
  libvorn_mil_release(mil);
  // NULL releases are harmless.
  libvorn_release(nullptr);
  libvorn_mil_release(nullptr);
  libvorn_graph_release(nullptr);
  libvorn_compiled_graph_release(nullptr);
  libvorn_set_log_level(1);
}

}  // namespace
}  // namespace vorn::graph_test
