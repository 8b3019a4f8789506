// A compiled elementwise chain: registers of tiles, the loads of operands
// (with their broadcast strides over the collapsed result dims), the
// operations and the stores of materialised results.
#pragma once

#include <memory>
#include <vector>

#include "platform/neural_engine/kernels/elementwise.h"
#include "platform/neural_engine/kernels/kernel.h"

namespace vorn::neural_engine {

inline constexpr size_t kChainTile = 256;

inline bool int_domain(DType dtype) { return is_integer(dtype); }

struct ChainLoad {
  uint32_t tensor;
  int reg;
  DType dtype;
  std::vector<int64_t> strides;  // over the collapsed dims
  bool invariant = false;        // one value for the whole chain (a scalar): filled once
};
struct ChainOp {
  MilOp op;
  const ElementwiseDef* def;
  int in[3] = {0, 0, 0};
  int arity = 0;
  int out = 0;
  DType in_dtype = DType::fp16;   // dtype of the value operands (a/b for select)
  DType out_dtype = DType::fp16;
  float params[2] = {0, 0};
};
struct ChainStore {
  int reg;
  uint32_t tensor;
  DType dtype;
};
struct ChainProgram final : PreparedStep {
  std::vector<int64_t> dims;  // collapsed output dims; the last is the inner one
  std::vector<ChainLoad> loads;
  std::vector<ChainOp> ops;
  std::vector<ChainStore> stores;
  int registers = 0;
  // For a chain whose result is a function of one fp16 operand read along the
  // inner dim (its other operands constant scalars) over many values: the
  // chain's own result for each of the 65536 fp16 values, plus one padding
  // entry; empty otherwise. `table_load` indexes that operand's load.
  std::vector<uint16_t> table;
  size_t table_load = 0;
};

// Checks a chain step against its tensors and compiles it; throws KernelError.
std::unique_ptr<ChainProgram> build_chain(const Plan& plan, const PlanStep& step);

}  // namespace vorn::neural_engine
