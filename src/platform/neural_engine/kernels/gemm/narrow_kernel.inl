// Products with a few columns of C (a token or four through a layer): one
// panel of MR rows of a packed A against N columns of B, all of K at once.
// A k-step reads the panel's MR values as one vector; the lanes past MR hold
// the next step's values and are dropped, so the packed block carries
// kLanes - MR values of padding. Included inside a simd namespace.

template <class T>
V load_step(const T* p) {
  if constexpr (sizeof(T) == 2) return load_half(p);
  else return loadu(p);
}

// c[i * N + j] = sum over s of a[s * MR + i] * b[s * N + j], for i < MR.
template <int MR, int N, class T>
void narrow_panel(int64_t k, const T* a, const float* b, float* c) {
  static_assert(MR <= kLanes, "a panel is one vector");
  // Independent sums over interleaved steps hide the latency of the FMA.
  constexpr int U = N == 1 ? 4 : N == 2 ? 2 : 1;
  V acc[U][N];
  for (int u = 0; u < U; ++u)
    for (int j = 0; j < N; ++j) acc[u][j] = set1(0.0f);
  int64_t s = 0;
  for (; s + U <= k; s += U) {
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
      V av = load_step(a + (s + u) * MR);
#pragma GCC unroll 4
      for (int j = 0; j < N; ++j) acc[u][j] = fmadd(av, set1(b[(s + u) * N + j]), acc[u][j]);
    }
  }
  for (; s < k; ++s) {
    V av = load_step(a + s * MR);
    for (int j = 0; j < N; ++j) acc[0][j] = fmadd(av, set1(b[s * N + j]), acc[0][j]);
  }
  alignas(64) float lanes[kLanes];
  for (int j = 0; j < N; ++j) {
    for (int u = 1; u < U; ++u) acc[0][j] = acc[0][j] + acc[u][j];
    store(lanes, acc[0][j]);
    for (int i = 0; i < MR; ++i) c[i * N + j] = lanes[i];
  }
}

template <int MR, class T>
void narrow_columns(int n, int64_t k, const T* a, const float* b, float* c) {
  switch (n) {
    case 1: return narrow_panel<MR, 1>(k, a, b, c);
    case 2: return narrow_panel<MR, 2>(k, a, b, c);
    case 3: return narrow_panel<MR, 3>(k, a, b, c);
    default: return narrow_panel<MR, 4>(k, a, b, c);
  }
}

template <int MR>
void narrow_kernel(int n, int64_t k, const void* a, DType dtype, const float* b, float* c) {
  if (dtype == DType::fp16) narrow_columns<MR>(n, k, static_cast<const uint16_t*>(a), b, c);
  else narrow_columns<MR>(n, k, static_cast<const float*>(a), b, c);
}
