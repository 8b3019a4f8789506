// The compressed-weight operations. Every input is a constant, so each is
// folded here, once, into the dense constant it stands for; the compiled
// program holds only that constant and execution pays nothing for it.
// Arithmetic is in fp32, then rounded once to the result dtype.
#include <cstring>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/literals.h"
#include "platform/neural_engine/frontend/op_signatures.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// Shorthand used to splice counts into the failure messages of this file.
std::string str(int64_t v) { return std::to_string(v); }

// The values of a constant argument, widened (fp16 exactly, integers exactly).
std::vector<float> values(OpContext& c, const char* param) {
  const Value& v = c.value(param);
  return constant_floats(v);
}

// Packs each value into dtype_size(dtype) bytes. fp16 goes through double_to_half, and fp32 is
// copied bit for bit. Every other dtype is first truncated to an int64, and the first
// dtype_size(dtype) bytes of that int64 are copied.
std::vector<uint8_t> encode(const std::vector<float>& x, DType dtype) {
  // The buffer is sized up front, so element i's bytes always start at i * dtype_size(dtype).
  std::vector<uint8_t> data(x.size() * dtype_size(dtype));
  for (size_t i = 0; i < x.size(); ++i) {
    if (dtype == DType::fp16) {
      uint16_t h = double_to_half(x[i]);
      std::memcpy(data.data() + 2 * i, &h, 2);
    } else if (dtype == DType::fp32) {
      std::memcpy(data.data() + 4 * i, &x[i], 4);
    } else {
      // The conversion truncates toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
      int64_t n = int64_t(x[i]);
      std::memcpy(data.data() + i * dtype_size(dtype), &n, dtype_size(dtype));
    }
  }
  return data;
}

// Index of the block holding element `flat` of `shape`, in a grid `grid`
// (shape[d] / grid[d] elements of each axis per block).
int64_t block_of(int64_t flat, const std::vector<int64_t>& shape, const std::vector<int64_t>& grid) {
  // Unflattens `flat` into a row-major coordinate, divides each axis by its block length, then
  // refolds the block coordinate row-major over the grid. Example: shape [4,6] with grid [2,3]
  // makes 2x2 blocks. Flat 15 is coordinate (2,3), block coordinate (1,1), so the block is 1*3 + 1
  // = 4.
  int64_t block = 0, stride = 1, rest = flat;
  std::vector<int64_t> coord(shape.size());
  // Axes are walked from last to first because the last axis varies fastest in row-major order.
  for (size_t d = shape.size(); d-- > 0;) {
    coord[d] = rest % shape[d];
    rest /= shape[d];
  }
  for (size_t d = shape.size(); d-- > 0;) {
    // The callers check that grid[d] divides shape[d] before reaching this.
    block += coord[d] / (shape[d] / grid[d]) * stride;
    stride *= grid[d];
  }
  return block;
}

// scale (and offset) of the same rank as data, each axis dividing data's.
void require_blocks(OpContext& c, const std::vector<int64_t>& data, const char* param) {
  // When the ranks differ, `fits` starts false and the loop never runs, so data[d] is never read
  // past its end.
  const std::vector<int64_t> s = c.type(param).shape;
  bool fits = s.size() == data.size();
  for (size_t d = 0; fits && d < s.size(); ++d) fits = data[d] % s[d] == 0;
  if (!fits) {
    c.fail(param, "has shape " + shape_text(s) + ", which does not divide the data's " + shape_text(data) +
                      " into blocks");
  }
}

// Dequantizes blockwise as scale[b] * (data - offset[b]), where b is the element's block in the
// grid given by scale's shape. A missing offset counts as 0. `positions` gives each data value's
// flat index in `shape` for the sparse form; when it is empty, i is itself the index. Example:
// shape [4], scale {0.5, 2}, offset {1, 0} and data {3,3,3,3} give {1,1,6,6}.
std::vector<float> shift_scale(OpContext& c, const std::vector<int64_t>& shape, const std::vector<float>& data,
                               const std::vector<int64_t>& positions) {
  require_blocks(c, shape, "scale");
  const std::vector<int64_t> grid = c.type("scale").shape;
  std::vector<float> scale = values(c, "scale"), offset;
  if (c.has("offset")) {
    // offset must share scale's grid so that one block index addresses both.
    if (c.type("offset").shape != grid) c.fail("offset", "must have the shape of scale " + shape_text(grid));
    offset = values(c, "offset");
  }
  std::vector<float> out(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    int64_t b = block_of(positions.empty() ? int64_t(i) : positions[i], shape, grid);
    out[i] = scale[size_t(b)] * (data[i] - (offset.empty() ? 0.0f : offset[size_t(b)]));
  }
  return out;
}

// Row-major positions of the set elements of a mask.
std::vector<int64_t> set_positions(OpContext& c, const char* mask) {
  // Any nonzero mask element counts as set. Positions come out ascending, which is the order in
  // which the callers pair them with the nonzero values.
  std::vector<int64_t> bits = constant_ints(c.value(mask)), positions;
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) positions.push_back(int64_t(i));
  return positions;
}

// The result takes the data's shape and scale's dtype. Its bytes are the dense dequantized values,
// rounded once in encode.
void infer_blockwise_shift_scale(OpContext& c) {
  const TensorType data = c.type("data");
  DType out = c.type("scale").dtype;
  c.set_results({{out, data.shape}});
  // The empty positions vector selects the dense path in shift_scale.
  c.set_folded({encode(shift_scale(c, data.shape, values(c, "data"), {}), out)});
}

// The result stays sparse. The mask is passed through byte for byte as the first result, and only
// the nonzero values are rescaled into the second.
void infer_sparse_blockwise_shift_scale(OpContext& c) {
  const TensorType mask = c.type("data_mask");
  std::vector<int64_t> positions = set_positions(c, "data_mask");
  std::vector<float> data = values(c, "nonzero_data");
  // Each set mask bit needs exactly one value; a mask with 5 set bits needs 5 nonzero_data values.
  if (data.size() != positions.size()) {
    c.fail("nonzero_data", "holds " + str(int64_t(data.size())) + " values, the mask sets " +
                               str(int64_t(positions.size())));
  }
  DType out = c.type("scale").dtype;
  // The second result keeps nonzero_data's shape but takes scale's dtype.
  c.set_results({mask, {out, c.type("nonzero_data").shape}});
  // The block grid is laid over the mask's shape, because the positions index into the full mask,
  // not into the packed values.
  c.set_folded({c.value("data_mask").data, encode(shift_scale(c, mask.shape, data, positions), out)});
}

// Computes (q - zero_point) * scale for each element. scale and zero_point are either scalars or
// vectors indexed by the element's coordinate along axis.
void infer_affine_dequantize(OpContext& c) {
  const TensorType q = c.type("quantized_data");
  int64_t axis = c.axis("axis", c.int_scalar("axis"), q.shape.size());
  std::vector<float> data = values(c, "quantized_data"), scale = values(c, "scale"), zero = values(c, "zero_point");
  for (const char* p : {"scale", "zero_point"}) {
    int64_t n = c.type(p).element_count();
    // A scalar passes for any axis. A rank-1 tensor must hold exactly one value per index of that
    // axis.
    if (!(c.type(p).shape.empty() || (c.rank(p) == 1 && n == q.shape[size_t(axis)]))) {
      c.fail(p, "must be a scalar or hold one value per index of axis " + str(axis) + " (" +
                    str(q.shape[size_t(axis)]) + "), not " + type_text(c.type(p)));
    }
  }
  // inner is the number of elements between steps along axis. For q of shape [2,3,4] and axis 1,
  // inner is 4, and flat index 17 maps to (17 / 4) % 3 = 1.
  int64_t inner = 1;
  for (size_t d = size_t(axis) + 1; d < q.shape.size(); ++d) inner *= q.shape[d];
  std::vector<float> out(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    size_t a = size_t((int64_t(i) / inner) % q.shape[size_t(axis)]);
    // A size of 1 means broadcast. This also covers a rank-1 scale when the axis has size 1, where
    // both readings agree.
    float s = scale.size() == 1 ? scale[0] : scale[a], z = zero.size() == 1 ? zero[0] : zero[a];
    out[i] = (data[i] - z) * s;
  }
  // The result dtype follows scale, not quantized_data.
  DType dtype = c.type("scale").dtype;
  c.set_results({{dtype, q.shape}});
  c.set_folded({encode(out, dtype)});
}

// The signature admits only fp16 for source_val, and this check fixes the target at fp32. The fold
// is therefore an exact fp16-to-fp32 widening.
void infer_cast(OpContext& c) {
  if (c.text("output_dtype") != "fp32") c.fail("output_dtype", "must be \"fp32\"");
  c.set_results({{DType::fp32, c.type("source_val").shape}});
  c.set_folded({encode(values(c, "source_val"), DType::fp32)});
}

// Dense look-up: indices shaped like the result before vector expansion; lut
// [G_0, ..., G_{r-1}, 2^n, V]. Returns the values for the elements at
// `positions` (all of them when empty) with their V entries each.
std::vector<float> look_up(OpContext& c, const char* indices_param, const std::vector<int64_t>& shape,
                           const std::vector<int64_t>& positions, int64_t* vector_size) {
  // lut's first r axes form a group grid over `shape`; each group owns `entries` rows of V values.
  // An element in group g with index idx reads the V values starting at (g * entries + idx) * V.
  // Example: shape [4] with lut [2,4,1] makes groups of 2, so element 3 with index 2 is in group 1
  // and reads table[6].
  const std::vector<int64_t> lut = c.type("lut").shape;
  size_t r = shape.size();
  if (lut.size() != r + 2) c.fail("lut", "must have rank " + str(int64_t(r + 2)) + ", not " + str(int64_t(lut.size())));
  std::vector<int64_t> grid(lut.begin(), lut.begin() + long(r));
  for (size_t d = 0; d < r; ++d) {
    if (shape[d] % grid[d] != 0) c.fail("lut", "groups " + shape_text(grid) + " do not divide " + shape_text(shape));
  }
  // entries is the table's row count per group and serves as the bound on every index; V is the
  // length of each row.
  int64_t entries = lut[r], V = lut[r + 1];
  std::vector<int64_t> indices = constant_ints(c.value(indices_param));
  std::vector<float> table = values(c, "lut"), out;
  for (size_t k = 0; k < indices.size(); ++k) {
    int64_t flat = positions.empty() ? int64_t(k) : positions[k];
    // Indices outside [0, entries) are refused before they can address the table.
    if (indices[k] < 0 || indices[k] >= entries) {
      c.fail(indices_param, "index " + str(indices[k]) + " is outside the table of " + str(entries));
    }
    int64_t base = (block_of(flat, shape, grid) * entries + indices[k]) * V;
    for (int64_t v = 0; v < V; ++v) out.push_back(table[size_t(base + v)]);
  }
  *vector_size = V;
  return out;
}

// Places V consecutive values of each element along `axis` of the expanded shape.
std::vector<float> spread(const std::vector<float>& grouped, const std::vector<int64_t>& shape, size_t axis,
                          int64_t V) {
  // With V == 1 the grouped layout is already the expanded one.
  if (V == 1) return grouped;
  // grouped holds each element's V values side by side. Element k splits into outer o, axis index
  // j and inner i, and its v-th value lands at ((o * shape[axis] * V) + j * V + v) * inner + i.
  // Example: shape [2,2], axis 0 and V 2 make element 1 (o 0, j 0, i 1) land at flat 1 and 3 of
  // the [4,2] result.
  int64_t inner = 1;
  for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  std::vector<float> out(grouped.size());
  int64_t count = int64_t(grouped.size()) / V;
  for (int64_t k = 0; k < count; ++k) {
    int64_t o = k / (shape[axis] * inner), j = (k / inner) % shape[axis], i = k % inner;
    for (int64_t v = 0; v < V; ++v)
      out[size_t(((o * shape[axis] * V) + j * V + v) * inner + i)] = grouped[size_t(k * V + v)];
  }
  return out;
}

size_t vector_axis(OpContext& c, size_t rank, int64_t V) {
  // Scalar entries widen no axis, so 0 is only a placeholder: multiplying shape[0] by V = 1 leaves
  // the shape unchanged.
  if (V == 1) return 0;
  if (!c.has("vector_axis")) c.fail("vector_axis is needed when the table holds vectors");
  return size_t(c.axis("vector_axis", c.int_scalar("vector_axis"), rank));
}

// The output has indices' shape with the vector axis multiplied by V, and the table's dtype.
void infer_lut_to_dense(OpContext& c) {
  const std::vector<int64_t> shape = c.type("indices").shape;
  int64_t V = 1;
  // Empty positions make look_up read one index per element of shape, in row-major order.
  std::vector<float> grouped = look_up(c, "indices", shape, {}, &V);
  std::vector<int64_t> out_shape = shape;
  size_t axis = vector_axis(c, shape.size(), V);
  out_shape[axis] *= V;
  DType dtype = c.type("lut").dtype;
  c.set_results({{dtype, out_shape}});
  c.set_folded({encode(spread(grouped, shape, axis, V), dtype)});
}

// Looks up only the set positions, then rebuilds both the mask and the values for the V-widened
// shape. Both are spread to dense form and the values are filtered through the widened mask, so
// their order follows its set bits.
void infer_lut_to_sparse(OpContext& c) {
  const TensorType mask = c.type("indices_mask");
  std::vector<int64_t> positions = set_positions(c, "indices_mask");
  // Only the element count is compared, so the shape of the index tensor does not matter.
  if (c.type("indices_nonzero_data").element_count() != int64_t(positions.size())) {
    c.fail("indices_nonzero_data", "holds " + str(c.type("indices_nonzero_data").element_count()) +
                                       " indices, the mask sets " + str(int64_t(positions.size())));
  }
  int64_t V = 1;
  std::vector<float> data = look_up(c, "indices_nonzero_data", mask.shape, positions, &V);
  size_t axis = vector_axis(c, mask.shape.size(), V);
  // The mask repeats V times along the vector axis; the data follows its set positions in order.
  std::vector<int64_t> out_shape = mask.shape;
  out_shape[axis] *= V;
  // bits is a dense 0/1 copy of the mask. Each set element becomes V set bits once it is repeated
  // and spread.
  std::vector<float> bits(static_cast<size_t>(mask.element_count()), 0.0f);
  for (int64_t p : positions) bits[size_t(p)] = 1.0f;
  std::vector<float> mask_out = spread([&] {
    std::vector<float> grouped;
    for (float b : bits)
      for (int64_t v = 0; v < V; ++v) grouped.push_back(b);
    return grouped;
  }(), mask.shape, axis, V);
  // Each set position's V looked-up values go into its slot. Unset slots stay 0 and are dropped by
  // the filter below.
  std::vector<float> dense_data = spread([&] {
    std::vector<float> grouped(bits.size() * size_t(V), 0.0f);
    for (size_t k = 0; k < positions.size(); ++k)
      for (int64_t v = 0; v < V; ++v) grouped[size_t(positions[k] * V + v)] = data[k * size_t(V) + size_t(v)];
    return grouped;
  }(), mask.shape, axis, V);
  // Row-major order over the widened mask's set bits gives the order the sparse result needs.
  std::vector<float> nonzero;
  for (size_t i = 0; i < mask_out.size(); ++i)
    if (mask_out[i] != 0) nonzero.push_back(dense_data[i]);
  DType dtype = c.type("lut").dtype;
  // The values result is rank 1 whatever the mask's rank; its length is V times the number of set
  // positions.
  c.set_results({{DType::uint1, out_shape}, {dtype, {int64_t(nonzero.size())}}});
  c.set_folded({encode(mask_out, DType::uint1), encode(nonzero, dtype)});
}

// Scatters nonzero_data[k] to the k-th set mask position and leaves every other element zero.
void infer_sparse_to_dense(OpContext& c) {
  const TensorType mask = c.type("mask");
  std::vector<int64_t> positions = set_positions(c, "mask");
  std::vector<float> data = values(c, "nonzero_data");
  if (data.size() != positions.size()) {
    c.fail("nonzero_data", "holds " + str(int64_t(data.size())) + " values, the mask sets " +
                               str(int64_t(positions.size())));
  }
  std::vector<float> out(size_t(mask.element_count()), 0.0f);
  for (size_t k = 0; k < positions.size(); ++k) out[size_t(positions[k])] = data[k];
  DType dtype = c.type("nonzero_data").dtype;
  if (dtype == DType::int4) dtype = DType::int8;  // widened: sub-byte values are constants only
  if (dtype == DType::uint4) dtype = DType::uint8;
  c.set_results({{dtype, mask.shape}});
  c.set_folded({encode(out, dtype)});
}

// The dtype sets the signatures below draw on. kShiftData adds the 4-bit integers to the float and
// 8-bit quantised types.
constexpr DTypeSet kMask = dtype_bit(DType::uint1);
constexpr DTypeSet kLutIndices = dtype_bit(DType::uint1) | dtype_bit(DType::uint2) | dtype_bit(DType::uint3) |
                                 dtype_bit(DType::uint4) | dtype_bit(DType::uint6) | dtype_bit(DType::uint8);
constexpr DTypeSet kQuantised = dtype_bit(DType::int8) | dtype_bit(DType::uint8);
constexpr DTypeSet kShiftData = kFloat | kQuantised | dtype_bit(DType::int4) | dtype_bit(DType::uint4);
constexpr DTypeSet kTable = kFloat | kQuantised;

}  // namespace

const OpSignature op_signature_constexpr_affine_dequantize{{{"quantized_data", true, true, kQuantised},
                                                            {"zero_point", true, true, kQuantised | kFloat},
                                                            {"scale", true, true, kFloat},
                                                            {"axis", true, true, kInt}},
                                                           infer_affine_dequantize};
const OpSignature op_signature_constexpr_cast{
    {{"source_val", true, true, dtype_bit(DType::fp16)}, {"output_dtype", true, true, kString}}, infer_cast};
const OpSignature op_signature_constexpr_lut_to_dense{
    {{"indices", true, true, kLutIndices}, {"lut", true, true, kTable}, {"vector_axis", false, true, kInt}},
    infer_lut_to_dense};
const OpSignature op_signature_constexpr_sparse_to_dense{
    {{"nonzero_data", true, true, kShiftData}, {"mask", true, true, kMask}}, infer_sparse_to_dense};
const OpSignature op_signature_constexpr_blockwise_shift_scale{
    {{"data", true, true, kShiftData}, {"scale", true, true, kFloat}, {"offset", false, true, kShiftData}},
    infer_blockwise_shift_scale};
const OpSignature op_signature_constexpr_lut_to_sparse{{{"indices_mask", true, true, kMask},
                                                        {"indices_nonzero_data", true, true, kLutIndices},
                                                        {"lut", true, true, kTable},
                                                        {"vector_axis", false, true, kInt}},
                                                       infer_lut_to_sparse};
const OpSignature op_signature_constexpr_sparse_blockwise_shift_scale{{{"data_mask", true, true, kMask},
                                                                       {"nonzero_data", true, true, kShiftData},
                                                                       {"scale", true, true, kFloat},
                                                                       {"offset", false, true, kShiftData}},
                                                                      infer_sparse_blockwise_shift_scale};

}  // namespace vorn::neural_engine::frontend
