// Built against an installed libvorn through find_package(libvorn): a small
// graph (x + x, then relu) compiled and run, and its partition picture.
#include <libvorn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main() {
  libvorn_graph_t* g = libvorn_graph_create();
  // [1, 4, 1, 16] is 64 fp16 values, matching the 64-element vectors and their 128 bytes.
  const libvorn_shape_t shape = {{1, 4, 1, 16}, 4};
  const int32_t x = libvorn_graph_add_input(g, "x", &shape);
  const uint32_t twice_in[] = {uint32_t(x), uint32_t(x)};
  const int32_t twice = libvorn_graph_add_op(g, LIBVORN_OP_ADD, twice_in, 2, &shape, nullptr, 0);
  const uint32_t relu_in[] = {uint32_t(twice)};
  const int32_t y = libvorn_graph_add_op(g, LIBVORN_OP_RELU, relu_in, 1, &shape, nullptr, 0);
  libvorn_graph_mark_output(g, uint32_t(y), "y");
  libvorn_compiled_graph_t* compiled = libvorn_graph_compile(g);
  // The compiled graph is used after this release, so it does not need the builder graph to stay
  // alive.
  libvorn_graph_release(g);
  if (!compiled) {
    std::fprintf(stderr, "compile: %s\n", libvorn_last_error());
    return 1;
  }
  // fp16 -1.5 and 0.75; 2x then relu gives 0 and 1.5.
  std::vector<uint16_t> in(64), out(64);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i % 2) ? 0x3A00 : 0xBE00;
  const void* ins[] = {in.data()};
  void* outs[] = {out.data()};
  // One size array serves both the input and the output, as x + x and relu keep the shape.
  const size_t bytes[] = {in.size() * 2};
  const int32_t status = libvorn_graph_execute(compiled, ins, bytes, 1, outs, bytes, 1);
  // The text is copied into a std::string before the release on the next line, because it is read
  // from the compiled graph.
  const std::string dot = status == 0 ? libvorn_compiled_graph_dot(compiled) : "";
  libvorn_compiled_graph_release(compiled);
  if (status != 0) {
    std::fprintf(stderr, "execute: %s\n", libvorn_last_error());
    return 1;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != ((i % 2) ? 0x3E00 : 0)) {
      std::fprintf(stderr, "out[%zu] = 0x%04x\n", i, out[i]);
      return 1;
    }
  }
  std::printf("libvorn %s from C++: graph right, %s\n", libvorn_version(),
              dot.find("subgraph cluster_0") != std::string::npos ? "picture drawn" : "no picture");
  // Right values alone are not enough: an empty picture text also makes the program fail.
  return dot.empty() ? 1 : 0;
}
