// A compiled graph's programs keep their model directories until the compiled
// graph is released, whatever happens to the graph it was built from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "graph_test_support.h"

namespace vorn::graph_test {
namespace {

namespace fs = std::filesystem;

size_t entries(const fs::path& dir) {
  size_t count = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

TEST(GraphModelDirectories, RemovedWithTheCompiledGraph) {
  ASSERT_EQ(libvorn_available(), 1);
  const char* outer = std::getenv("TMPDIR");
  const std::string saved = outer ? outer : "";
  const fs::path root = fs::path(outer && *outer ? outer : "/tmp") / ("graph_dirs_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  setenv("TMPDIR", root.c_str(), 1);

  const int c = 16, s = 32;
  GraphPtr graph = new_graph();
  const int32_t x = input(graph.get(), c, s);
  const int32_t sum = op(graph.get(), LIBVORN_OP_ADD, {uint32_t(x), uint32_t(x)}, c, s);
  const int32_t y = op(graph.get(), LIBVORN_OP_TANH, {uint32_t(sum)}, c, s);
  ASSERT_EQ(libvorn_graph_mark_output(graph.get(), uint32_t(y), "y"), 0);
  CompiledPtr compiled = compile(graph.get());
  ASSERT_TRUE(compiled);
  const size_t made = entries(root);
  EXPECT_GE(made, 1u);

  graph.reset();
  libvorn_cache_flush();
  EXPECT_EQ(entries(root), made);
  const auto in = random_half(size_t(c) * s, -2, 2, 9);
  const auto out = run(compiled.get(), {in});
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < in.size(); ++i) {
    const double expected = std::tanh(2.0 * half_to_float(in[i]));
    ASSERT_NEAR(half_to_float(out[0][i]), expected, 2e-3 + 2e-3 * std::fabs(expected)) << i;
  }
  compiled.reset();
  EXPECT_EQ(entries(root), 0u);

  if (saved.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorn::graph_test
