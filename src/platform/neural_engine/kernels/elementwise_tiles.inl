// The vectorised tile function of one instruction set, over the rows of
// elementwise_ops.inl and the V/M operations of the including file's simd
// header. Vectors with flagged lanes take the scalar definition.

namespace {

// R: store each result rounded to fp16 (for fp16 results), saving the chain
// a separate pass over the tile.
template <bool R>
inline V finish(V r) {
  if constexpr (R) return round_half(r);
  else return r;
}

// The scalar definition over the kLanes values at i, for a vector with flagged lanes.
template <bool R>
void scalar_lanes(const ElementwiseDef* def, const float* const* in, float* out, size_t i, const float* params) {
  for (int k = 0; k < kLanes; ++k) {
    float args[3] = {};
    for (int a = 0; a < def->arity; ++a) args[a] = in[a][i + size_t(k)];
    float v = def->scalar(args, params);
    out[i + size_t(k)] = R ? _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)) : v;
  }
}

// Which vector form a row (or one of its forms) has: simd(x, p),
// simd(x, p, special) or none.
// (GCC drops the vector attributes of M inside the detecting template
// argument, which is all that is wanted of it here.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <class Op, class = void>
constexpr bool kPlainSimd = false;
template <class Op>
constexpr bool kPlainSimd<Op, std::void_t<decltype(Op::simd(std::declval<const V*>(), std::declval<const float*>()))>> =
    true;
template <class Op, class = void>
constexpr bool kCheckedSimd = false;
template <class Op>
constexpr bool kCheckedSimd<
    Op, std::void_t<decltype(Op::simd(std::declval<const V*>(), std::declval<const float*>(), std::declval<M*>()))>> =
    true;
#pragma GCC diagnostic pop

using TileImpl = bool (*)(const float* const* in, float* out, size_t n, const float* params);

// The tile through Form's vector form, over operands of Op's arity; lanes it
// flags take Op's scalar definition.
template <bool R, class Op, class Form>
bool vector_tile(const float* const* in, float* out, size_t n, const float* p) {
  if constexpr (!kPlainSimd<Form> && !kCheckedSimd<Form>) {
    return false;
  } else {
    const ElementwiseDef* def = kCheckedSimd<Form> ? elementwise_def(Op::op) : nullptr;
    const float* src[Op::arity];  // local, so that the stores to out do not reload them
    for (int k = 0; k < Op::arity; ++k) src[k] = in[k];
    for (size_t i = 0; i < n; i += kLanes) {
      V x[Op::arity];
      for (int k = 0; k < Op::arity; ++k) x[k] = load(src[k] + i);
      if constexpr (kCheckedSimd<Form>) {
        M special = lt(set1(0.0f), set1(0.0f));
        store(out + i, finish<R>(Form::simd(x, p, &special)));
        if (any(special)) scalar_lanes<R>(def, in, out, i, p);
      } else {
        store(out + i, finish<R>(Form::simd(x, p)));
      }
    }
    return true;
  }
}

template <bool R, class Op>
bool row_tile(const float* const* in, float* out, size_t n, const float* params) {
  // A local copy, which the stores to out cannot alias: broadcasts leave the loop.
  float p[2] = {};
  for (int k = 0; k < Op::params.count(); ++k) p[k] = params[k];
  return Op::template choose_simd<Op>(p, [&](auto form) { return vector_tile<R, Op, decltype(form)>(in, out, n, p); });
}

template <bool R, class... Rows>
constexpr std::array<TileImpl, size_t(MilOp::count)> tile_table(RowList<Rows...>) {
  std::array<TileImpl, size_t(MilOp::count)> table{};
  ((table[size_t(Rows::op)] = row_tile<R, Rows>), ...);
  return table;
}
constexpr auto kRoundedTiles = tile_table<true>(ElementwiseRows{});
constexpr auto kTiles = tile_table<false>(ElementwiseRows{});

}  // namespace

bool float_tile(MilOp op, const float* const* in, float* out, size_t n, const float* params, bool round) {
  if (op >= MilOp::count) return false;
  TileImpl tile = (round ? kRoundedTiles : kTiles)[size_t(op)];
  return tile && tile(in, out, n, params);
}

void round_tile(float* values, size_t n) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store(values + i, round_half(load(values + i)));
  for (; i < n; ++i) values[i] = _cvtsh_ss(_cvtss_sh(values[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
