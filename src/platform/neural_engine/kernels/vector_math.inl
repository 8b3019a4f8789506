// Vector versions of the transcendental functions, written once over the V/M
// operations of simd_avx2.h or simd_avx512.h; included inside that namespace.
// Relative error is a few fp32 ulps, far below an fp16 ulp. Lanes that need
// care (NaN, infinities, zero or negative log arguments) are flagged through
// *special so that the caller can use the scalar definition for the vector.

// e^x; NaN propagates; beyond [-87.3, 88.7] the result is clamped, which only
// the checked form below reports.
inline V vexp(V x) {
  x = max_second(set1(-87.3f), x);
  x = min_second(set1(88.7f), x);
  V n = vround(x * set1(1.44269504088896341f));
  V r = fmadd(n, set1(-0.693359375f), x);
  r = fmadd(n, set1(2.12194440e-4f), r);
  V p = set1(1.9875691500e-4f);
  p = fmadd(p, r, set1(1.3981999507e-3f));
  p = fmadd(p, r, set1(8.3334519073e-3f));
  p = fmadd(p, r, set1(4.1665795894e-2f));
  p = fmadd(p, r, set1(1.6666665459e-1f));
  p = fmadd(p, r, set1(5.0000001201e-1f));
  p = fmadd(p, r * r, r + set1(1.0f));
  return p * pow2(n);
}

// Natural logarithm for positive normal x; other lanes are flagged.
inline V vlog(V x, M* special) {
  *special = mask_or(*special, mask_or(le(x, set1(1.17549435e-38f)), mask_or(unordered(x, x), ge(x, set1(3.4e38f)))));
  V e;
  V m = split_exponent(x, &e);
  M small = lt(m, set1(0.707106781186547524f));
  e = select(small, e - set1(1.0f), e);
  V t = select(small, m + m - set1(1.0f), m - set1(1.0f));
  V z = t * t;
  V y = set1(7.0376836292e-2f);
  y = fmadd(y, t, set1(-1.1514610310e-1f));
  y = fmadd(y, t, set1(1.1676998740e-1f));
  y = fmadd(y, t, set1(-1.2420140846e-1f));
  y = fmadd(y, t, set1(1.4249322787e-1f));
  y = fmadd(y, t, set1(-1.6668057665e-1f));
  y = fmadd(y, t, set1(2.0000714765e-1f));
  y = fmadd(y, t, set1(-2.4999993993e-1f));
  y = fmadd(y, t, set1(3.3333331174e-1f));
  y = y * t * z;
  y = fmadd(e, set1(-2.12194440e-4f), y);
  y = fmadd(z, set1(-0.5f), y);
  V result = t + y;
  return fmadd(e, set1(0.693359375f), result);
}

inline V vtanh(V x) {
  V a = vabs(x);
  V z = x * x;
  V p = set1(-5.70498872745e-3f);
  p = fmadd(p, z, set1(2.06390887954e-2f));
  p = fmadd(p, z, set1(-5.37397155531e-2f));
  p = fmadd(p, z, set1(1.33314422036e-1f));
  p = fmadd(p, z, set1(-3.33332819422e-1f));
  V small = fmadd(p * z, x, x);
  V e = vexp(a + a);
  V large = set1(1.0f) - set1(2.0f) / (e + set1(1.0f));
  large = xor_bits(large, sign_bits(x));
  V result = select(lt(a, set1(0.625f)), small, large);
  return select(mask_or(unordered(x, x), eq(x, set1(0.0f))), x, result);  // NaN, and the zero's sign
}

inline V vexp_checked(V x, M* special) {
  *special = mask_or(*special, mask_or(lt(x, set1(-87.3f)), gt(x, set1(88.7f))));
  return vexp(x);
}

inline V vsigmoid(V x, M* special) {
  *special = mask_or(*special, lt(x, set1(-87.0f)));
  V e = vexp(set1(0.0f) - x);
  V result = set1(1.0f) / (set1(1.0f) + e);
  return select(unordered(x, x), x, result);
}

// sin (cosine = false) or cos for |x| <= 2^17; larger lanes and NaN are
// flagged. n = round(x * 2/pi) and r = x - n * pi/2 with pi/2 in three fp32
// parts: under FMA the first product is exact, so r keeps its relative
// accuracy even next to a multiple of pi/2. Minimax polynomials on
// [-pi/4, pi/4]; the quadrant picks the polynomial and the sign.
inline V vsincos(V x, bool cosine, M* special) {
  *special = mask_or(*special, mask_or(unordered(x, x), gt(vabs(x), set1(131072.0f))));
  V n = vround(x * set1(0.636619746685028f));
  V r = fmadd(n, set1(-1.5707963705062866f), x);
  r = fmadd(n, set1(4.371138828673793e-08f), r);
  r = fmadd(n, set1(1.7151245100058819e-15f), r);
  V z = r * r;
  V s = set1(-1.9515295891e-4f);
  s = fmadd(s, z, set1(8.3321608736e-3f));
  s = fmadd(s, z, set1(-1.6666654611e-1f));
  s = fmadd(s * z, r, r);
  V c = set1(2.443315711809948e-5f);
  c = fmadd(c, z, set1(-1.388731625493765e-3f));
  c = fmadd(c, z, set1(4.166664568298827e-2f));
  c = fmadd(c * z, z, fmadd(z, set1(-0.5f), set1(1.0f)));
  // Quadrant q in 0..3; cos(x) = sin(x + pi/2) is one quadrant further.
  V k = cosine ? n + set1(1.0f) : n;
  V q = k - set1(4.0f) * vfloor(k * set1(0.25f));
  M odd = ne(q, set1(2.0f) * vfloor(q * set1(0.5f)));
  V result = select(odd, c, s);
  result = select(ge(q, set1(2.0f)), xor_bits(result, set1(-0.0f)), result);
  return cosine ? result : select(eq(x, set1(0.0f)), x, result);  // sin keeps the zero's sign
}

// tan for |x| <= 2^17; larger lanes and NaN are flagged. The reduction of
// vsincos gives r in [-pi/4, pi/4] and the quadrant n; tan(x) = tan(r) for
// even n and -1/tan(r) for odd n, where r keeps its relative accuracy next to
// a pole. Minimax polynomial for tan on [-pi/4, pi/4] (Cephes tanf).
inline V vtan(V x, M* special) {
  *special = mask_or(*special, mask_or(unordered(x, x), gt(vabs(x), set1(131072.0f))));
  V n = vround(x * set1(0.636619746685028f));
  V r = fmadd(n, set1(-1.5707963705062866f), x);
  r = fmadd(n, set1(4.371138828673793e-08f), r);
  r = fmadd(n, set1(1.7151245100058819e-15f), r);
  V z = r * r;
  V p = set1(9.38540185543e-3f);
  p = fmadd(p, z, set1(3.11992232697e-3f));
  p = fmadd(p, z, set1(2.44301354525e-2f));
  p = fmadd(p, z, set1(5.34112807005e-2f));
  p = fmadd(p, z, set1(1.33387994085e-1f));
  p = fmadd(p, z, set1(3.33331568548e-1f));
  V t = fmadd(p * z, r, r);
  M odd = ne(n, set1(2.0f) * vfloor(n * set1(0.5f)));
  V result = select(odd, set1(-1.0f) / t, t);
  return select(eq(x, set1(0.0f)), x, result);  // keeps the zero's sign
}

// atan; NaN propagates and infinities give +-pi/2. |x| is reduced to
// [0, tan(pi/8)] by atan(a) = pi/4 + atan((a - 1) / (a + 1)) and
// atan(a) = pi/2 - atan(1 / a), the multiple of pi/4 added in two parts.
// Minimax polynomial on the reduced range (Cephes atanf).
inline V vatan(V x) {
  V a = vabs(x);
  M big = gt(a, set1(2.414213562373095f));
  M mid = mask_and(gt(a, set1(0.4142135623730950f)), le(a, set1(2.414213562373095f)));
  V t = select(big, set1(-1.0f) / a, select(mid, (a - set1(1.0f)) / (a + set1(1.0f)), a));
  V hi = select(big, set1(1.5707963705062866f), select(mid, set1(0.7853981852531433f), set1(0.0f)));
  V lo = select(big, set1(-4.371138828673793e-08f), select(mid, set1(-2.1855694143368964e-08f), set1(0.0f)));
  V z = t * t;
  V p = set1(8.05374449538e-2f);
  p = fmadd(p, z, set1(-1.38776856032e-1f));
  p = fmadd(p, z, set1(1.99777106478e-1f));
  p = fmadd(p, z, set1(-3.33329491539e-1f));
  V result = hi + (t + fmadd(p * z, t, lo));
  result = xor_bits(result, sign_bits(x));
  return select(unordered(x, x), x, result);
}

// erf(x) for |x| < 1: x times a polynomial in x^2 (Cephes erff).
inline V verf_small(V x) {
  V z = x * x;
  V s = set1(7.853861353153693e-5f);
  s = fmadd(s, z, set1(-8.010193625184903e-4f));
  s = fmadd(s, z, set1(5.188327685732524e-3f));
  s = fmadd(s, z, set1(-2.685381193529856e-2f));
  s = fmadd(s, z, set1(1.128358514861418e-1f));
  s = fmadd(s, z, set1(-3.761262582423300e-1f));
  s = fmadd(s, z, set1(1.128379165726710f));
  return s * x;
}

// erfc(u) for u >= 1 with a small relative error, where 1 - erf(u) would
// cancel: e^(-u^2) / u * P(1 / u^2) (Cephes erfcf, one polynomial below 2
// and one above). u^2 is carried as a rounded square and its remainder, so
// that e^(-u^2) keeps its relative accuracy. Beyond u = 9.3 e^(-u^2) is
// clamped (vexp), which only matters where the tail itself is the result.
inline V verfc_tail(V u) {
  u = min_second(set1(16.0f), max_second(u, set1(1.0f)));
  V z = u * u;
  V z_low = fmadd(u, u, set1(0.0f) - z);  // u * u - z, exactly
  V r = vrecip(u), y = r * r;
  M below2 = lt(u, set1(2.0f));
  V p = select(below2, set1(2.326819970068386e-2f), set1(0.0f));
  p = fmadd(p, y, select(below2, set1(-1.387039388740657e-1f), set1(-1.047766399936249e1f)));
  p = fmadd(p, y, select(below2, set1(3.687424674597105e-1f), set1(1.297719955372516e1f)));
  p = fmadd(p, y, select(below2, set1(-5.824733027278666e-1f), set1(-7.495518717768503f)));
  p = fmadd(p, y, select(below2, set1(6.210004621745983e-1f), set1(2.921019019210786f)));
  p = fmadd(p, y, select(below2, set1(-4.944515323274145e-1f), set1(-1.015265279202700f)));
  p = fmadd(p, y, select(below2, set1(3.404879937665872e-1f), set1(4.218463358204948e-1f)));
  p = fmadd(p, y, select(below2, set1(-2.741127028184656e-1f), set1(-2.820767439740514e-1f)));
  p = fmadd(p, y, select(below2, set1(5.638259427386472e-1f), set1(5.641895067754075e-1f)));
  V e = vexp(set1(0.0f) - z) * (set1(1.0f) - z_low);
  return e * p * r;
}

// erf: the series below 1; beyond, erf = 1 - t * P(t) * e^(-x^2),
// t = 1 / (1 + p|x|) (Abramowitz and Stegun 7.1.26, absolute error 1.5e-7,
// relative 2e-7 where erf >= 0.84: cheaper than the tail form above, and
// enough where nothing cancels). NaN propagates.
inline V verf(V x) {
  V a = vabs(x);
  V t = vrecip(fmadd(set1(0.3275911f), min_second(set1(10.0f), a), set1(1.0f)));  // erf(10) is 1 in fp32
  V p = set1(1.061405429f);
  p = fmadd(p, t, set1(-1.453152027f));
  p = fmadd(p, t, set1(1.421413741f));
  p = fmadd(p, t, set1(-0.284496736f));
  p = fmadd(p, t, set1(0.254829592f));
  V large = xor_bits(set1(1.0f) - p * t * vexp(set1(0.0f) - x * x), sign_bits(x));
  V result = select(lt(a, set1(1.0f)), verf_small(x), large);
  return select(unordered(x, x), x, result);
}

// e^x - 1 for |x| <= 0.35, where e^x - 1 would cancel: its Taylor series to
// x^9 / 9! (the next term is below 2^-31 of the result).
inline V vexpm1_small(V x) {
  V p = set1(1.0f / 362880);
  p = fmadd(p, x, set1(1.0f / 40320));
  p = fmadd(p, x, set1(1.0f / 5040));
  p = fmadd(p, x, set1(1.0f / 720));
  p = fmadd(p, x, set1(1.0f / 120));
  p = fmadd(p, x, set1(1.0f / 24));
  p = fmadd(p, x, set1(1.0f / 6));
  p = fmadd(p, x, set1(0.5f));
  return fmadd(p * x, x, x);
}

// sinh for |x| <= 88 (larger lanes and NaN are flagged): below 1 its odd
// Taylor series to x^13 / 13!, where (e^x - e^-x) / 2 would cancel.
inline V vsinh(V x, M* special) {
  *special = mask_or(*special, mask_or(unordered(x, x), gt(vabs(x), set1(88.0f))));
  V a = vabs(x), z = x * x;
  V p = set1(1.0f / 6227020800.0f);
  p = fmadd(p, z, set1(1.0f / 39916800));
  p = fmadd(p, z, set1(1.0f / 362880));
  p = fmadd(p, z, set1(1.0f / 5040));
  p = fmadd(p, z, set1(1.0f / 120));
  p = fmadd(p, z, set1(1.0f / 6));
  V small = fmadd(p * z, x, x);
  V e = vexp(a);
  V large = xor_bits(set1(0.5f) * (e - set1(1.0f) / e), sign_bits(x));
  return select(lt(a, set1(1.0f)), small, large);
}

// cosh for |x| <= 88; larger lanes and NaN are flagged.
inline V vcosh(V x, M* special) {
  *special = mask_or(*special, mask_or(unordered(x, x), gt(vabs(x), set1(88.0f))));
  V e = vexp(vabs(x));
  return set1(0.5f) * (e + set1(1.0f) / e);
}

// 2^x = 2^n * e^(f ln 2) with n = round(x) and f = x - n exact, for results
// in fp32's normal range; other lanes and NaN are flagged.
inline V vexp2(V x, M* special) {
  *special = mask_or(*special, mask_or(unordered(x, x), mask_or(lt(x, set1(-126.0f)), gt(x, set1(127.0f)))));
  x = min_second(set1(127.0f), max_second(x, set1(-126.0f)));
  V n = vround(x);
  return vexp((x - n) * set1(0.6931471805599453f)) * pow2(n);
}

// ln(1 + e^x) = ln(1 + t) + max(x, 0), t = e^-|x|, with ln(1 + t) as
// ln(u) * t / (u - 1), u = 1 + t rounded, which stays accurate where t is far
// below 1 (Goldberg). Below -80 (t beyond fp32's normal range), and NaN, are flagged.
inline V vsoftplus(V x, M* special) {
  *special = mask_or(*special, mask_or(unordered(x, x), lt(x, set1(-80.0f))));
  V t = vexp(set1(0.0f) - vabs(x));
  V u = set1(1.0f) + t;
  M unused = lt(set1(0.0f), set1(0.0f));
  V log1p = select(eq(u, set1(1.0f)), t, vlog(u, &unused) * t / (u - set1(1.0f)));
  return log1p + max_second(x, set1(0.0f));
}
