// A compiled graph's programs keep their model directories until the compiled
// graph is released, whatever happens to the graph it was built from.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "graph_test_support.h"
#include "platform/foundation/temporary_directory.h"

namespace vorn::graph_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(GraphModelDirectories, RemovedWithTheCompiledGraph) {
  // Flushing the cache first means directories held by earlier cached programs do not change the
  // before-snapshot.
  ASSERT_EQ(libvorn_available(), 1);
  libvorn_cache_flush();
  const fs::path root = foundation::temporary_directory();
  const std::set<std::string> before = entries(root);

  const int c = 16, s = 32;
  GraphPtr graph = new_graph();
  const int32_t x = input(graph.get(), c, s);
  const int32_t sum = op(graph.get(), LIBVORN_OP_ADD, {uint32_t(x), uint32_t(x)}, c, s);
  const int32_t y = op(graph.get(), LIBVORN_OP_TANH, {uint32_t(sum)}, c, s);
  ASSERT_EQ(libvorn_graph_mark_output(graph.get(), uint32_t(y), "y"), 0);
  CompiledPtr compiled = compile(graph.get());
  ASSERT_TRUE(compiled);
  const std::set<std::string> made = entries(root);
  // Compiling must create at least one new entry in the temporary root.
  EXPECT_GT(made.size(), before.size());

  // Dropping the source graph and flushing the cache must leave every new directory in place while
  // the compiled graph still uses them.
  graph.reset();
  libvorn_cache_flush();
  EXPECT_EQ(entries(root), made);
  const auto in = random_half(size_t(c) * s, -2, 2, 9);
  const auto out = run(compiled.get(), {in});
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < in.size(); ++i) {
    // The graph computes tanh(x + x). The tolerance is 2e-3 absolute plus 2e-3 relative, to allow
    // for fp16 rounding.
    const double expected = std::tanh(2.0 * half_to_float(in[i]));
    ASSERT_NEAR(half_to_float(out[0][i]), expected, 2e-3 + 2e-3 * std::fabs(expected)) << i;
  }
  compiled.reset();
  // Releasing the compiled graph must remove exactly the entries the compile created.
  EXPECT_EQ(entries(root), before);
}

}  // namespace
}  // namespace vorn::graph_test
