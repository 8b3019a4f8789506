// check_program is called from any thread the caller compiles on; it keeps
// no shared mutable state, so concurrent checks give the same programs.
#include <gtest/gtest.h>

#include <thread>

#include "mil_test_util.h"

namespace vorn::neural_engine::test {
namespace {

TEST(FrontendConcurrent, ChecksOnSeveralThreadsAgree) {
  // The program has three statements, but the const g is not counted. The check below expects two
  // operations, mul and reduce_sum, and a [1, 1, 1, 32] output from summing axis 1 with keep_dims.
  const std::string good = program(
      activation(16, 32) + " x",
      "        tensor<fp16, [1,16,1,1]> g = const()[name=string(\"g\"), val=tensor<fp16, [1,16,1,1]>(BLOBFILE("
      "path=string(\"@model_path/weights/g.bin\"), offset=uint64(64)))];\n"
      "        " + activation(16, 32) + " y = mul(x=x, y=g)[name=string(\"y\")];\n"
      "        tensor<fp16, [1, 1, 1, 32]> z = reduce_sum(x=y, axes=tensor<int32, [1]>([1]), keep_dims=bool(true))[name=string(\"z\")];\n",
      "z");
  const std::string bad = program(activation(16, 32) + " x",
                                  "        " + activation(16, 32) + " y = frobnicate(x=x)[name=string(\"y\")];\n", "y");
  // One resolver is shared by reference with every thread, so all threads read it at the same
  // time.
  WeightResolver weights = resolver({{"g.bin", blob_file(std::vector<uint8_t>(32, 0))}});
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // One counter slot per thread, written only by that thread, so no lock is needed. The main
  // thread reads the slots only after every join.
  std::vector<int> good_ok(kThreads, 0), bad_refused(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Program p = check_program(good, weights);
        // A round counts only if both the output type and the operation count match, so any
        // divergence leaves that thread's total below kRounds.
        if (type_text(output_value(p).type) == "tensor<fp16, [1, 1, 1, 32]>" && p.operations.size() == 2) ++good_ok[t];
        if (compile_error(bad) == "model.mil:5:42: unknown operation 'frobnicate'") ++bad_refused[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(good_ok[t], kRounds);
    EXPECT_EQ(bad_refused[t], kRounds);
  }
}

}  // namespace
}  // namespace vorn::neural_engine::test
