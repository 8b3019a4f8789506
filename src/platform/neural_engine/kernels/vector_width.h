// The width of the engine's stateless vector kernels (elementwise tiles and
// column norms): AVX-512 where the CPU has the F, BW, DQ and VL subsets their
// files are built for, else AVX2. The product core packs its constant
// operands for one width when a program loads and keeps its own choice.
#pragma once

namespace vorn::neural_engine {

bool wide_vectors();
// For tests: while held, the stateless kernels take their AVX2 variants, so
// a machine with AVX-512 runs that path too.
void hold_to_avx2(bool hold);

}  // namespace vorn::neural_engine
