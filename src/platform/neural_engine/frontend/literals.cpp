/*
 * Turns literal tokens into the bytes of a constant. fill_constant checks the element count
 * against the declared type, parses each token for that dtype, and copies it with memcpy into
 * value.data at its index, in the host's byte order. Floats are read with from_chars, and values
 * out of range become 0 or infinity. Integers are range-checked against their dtype's limits, and
 * fp16 values are parsed as double and then rounded by double_to_half. A string value takes its
 * single quoted token into text instead.
 */
#include "platform/neural_engine/frontend/literals.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/neural_engine/frontend/diagnostics.h"
#include "platform/neural_engine/frontend/types.h"

namespace vorn::neural_engine::frontend {
namespace {

// from_chars reports both overflow and underflow as out of range; the exponent's sign tells which.
bool has_negative_exponent(const std::string& text, bool hex) {
  // Hex mantissas can contain 'e', so hex text is searched for 'p' instead. For example, "1e-400"
  // yields 0 and "1e400" yields infinity.
  size_t e = text.find_first_of(hex ? "pP" : "eE");
  return e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
}

// Parses a number token (decimal, C99 hex float, inf, nan, with a sign) as T.
template <class T>
T parse_float(const Token& token, const char* dtype) {
  // Unsigned "inf", "infinity" and "nan" are lexed as identifiers, so those identifiers are
  // accepted here as well.
  if (token.kind != TokenKind::integer && token.kind != TokenKind::floating &&
      !(token.kind == TokenKind::identifier &&
        (token.text == "inf" || token.text == "infinity" || token.text == "nan"))) {
    fail_at(token.loc, std::string("expected an ") + dtype + " number, found " + describe(token));
  }
  std::string text = token.text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  T value{};
  if (text == "inf" || text == "infinity") {
    value = std::numeric_limits<T>::infinity();
  } else if (text == "nan") {
    value = std::numeric_limits<T>::quiet_NaN();
  } else {
    auto format = std::chars_format::general;
    const char* begin = text.data();
    // from_chars in hex format expects no "0x" prefix, so the prefix is skipped.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      format = std::chars_format::hex;
      begin += 2;
    }
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, format);
    if (ec == std::errc::result_out_of_range) {
      // The sign stripped earlier is applied at the end, so "-1e400" yields negative infinity.
      value = has_negative_exponent(text, format == std::chars_format::hex) ? T(0) : std::numeric_limits<T>::infinity();
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      fail_at(token.loc, "malformed number " + quoted(token.text));
    }
  }
  return negative ? -value : value;
}

int64_t parse_integer(const Token& token, DType dtype) {
  const std::string type = dtype_name(dtype);
  if (token.kind != TokenKind::integer) {
    fail_at(token.loc, "expected an " + type + " integer, found " + describe(token));
  }
  std::string text = token.text;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  int base = 10;
  size_t skip = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    skip = 2;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data() + skip, text.data() + text.size(), magnitude, base);
  // A negative literal may reach the magnitude of the type's minimum; for int32 that is
  // 2147483648. For an unsigned type the limit for a negative literal is 0, so "-1" fails while
  // "-0" passes.
  uint64_t limit = negative ? uint64_t(-dtype_min(dtype)) : uint64_t(dtype_max(dtype));
  if (ec != std::errc() || end != text.data() + text.size() || magnitude > limit) {
    fail_at(token.loc, "integer " + quoted(token.text) + " does not fit " + type);
  }
  return negative ? -int64_t(magnitude) : int64_t(magnitude);
}

// parse_integer has already checked the int32 range, so this narrowing keeps the value exactly.
int32_t parse_int32(const Token& token) { return int32_t(parse_integer(token, DType::int32)); }

bool parse_bool(const Token& token) {
  if (token.is_word("true")) return true;
  if (token.is_word("false")) return false;
  fail_at(token.loc, "expected true or false, found " + describe(token));
}

template <class T>
void put(std::vector<uint8_t>& data, size_t index, T x) {
  // The caller must already have sized data to cover the element; fill_constant does this before
  // its first put.
  std::memcpy(data.data() + index * sizeof(T), &x, sizeof(T));
}

}  // namespace

uint16_t double_to_half(double value) {
  uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  double a = std::fabs(value);
  // A NaN becomes a quiet NaN pattern and keeps its sign.
  if (std::isnan(value)) return sign | 0x7E00;
  // At exactly 65520, round-half-to-even would round up to 65536, which does not fit, so the value
  // maps to infinity like anything larger.
  if (a >= 65520.0) return sign | 0x7C00;  // at or above the midpoint between 65504 and 2^16
  if (a < std::ldexp(1.0, -14)) {
    // Subnormal range: a multiple of 2^-24; 1024 * 2^-24 is the smallest normal, encoded the same way.
    double units = std::nearbyint(std::ldexp(a, 24));
    return sign | uint16_t(units);
  }
  int exponent = 0;
  std::frexp(a, &exponent);  // a = f * 2^exponent, f in [0.5, 1)
  // quantum is the spacing of half values within a's binade, giving 11 significant bits. For a =
  // 3.0, frexp gives exponent 2, so quantum is 2^-9.
  double quantum = std::ldexp(1.0, exponent - 11);
  double rounded = std::nearbyint(a / quantum) * quantum;
  if (rounded >= 65536.0) return sign | 0x7C00;
  // frexp runs again because rounding can carry into the next binade; for example, 2047.9 rounds
  // to 2048 and its exponent changes.
  double f = std::frexp(rounded, &exponent);
  // Since f is in [0.5, 1), the value equals 2f times 2^(exponent - 1), so exponent - 1 is the
  // unbiased exponent and 15 is the bias.
  uint16_t biased = uint16_t(exponent - 1 + 15);
  // For 3.0: f = 0.75 and exponent 2, so biased is 16 and mantissa is 512, which gives 0x4200.
  uint16_t mantissa = uint16_t(std::ldexp(f * 2.0 - 1.0, 10));
  return sign | uint16_t(biased << 10) | mantissa;
}

void fill_constant(Value& value, const LiteralSyntax& literal) {
  const TensorType& type = value.type;
  if (literal.kind != LiteralSyntax::Kind::scalar && literal.kind != LiteralSyntax::Kind::list) {
    fail_at(literal.loc, "expected a literal value for " + type_text(type));
  }
  if (type.dtype == DType::string) {
    // An empty element list is replaced by a default token of kind end, so the check below fails
    // instead of reading past the list.
    const Token& t = literal.elements.empty() ? Token{} : literal.elements[0];
    if (literal.kind != LiteralSyntax::Kind::scalar || t.kind != TokenKind::string) {
      fail_at(literal.loc, "expected a quoted string for a string value");
    }
    value.text = t.text;
    return;
  }
  size_t count = size_t(type.element_count());
  // The literal must have exactly as many elements as the declared type holds.
  if (literal.elements.size() != count) {
    fail_at(literal.loc, type_text(type) + " needs " + std::to_string(count) + " value" +
                             (count == 1 ? "" : "s") + ", the literal has " +
                             std::to_string(literal.elements.size()));
  }
  // The buffer is zero-filled to its full size before the puts write into it by index.
  value.data.assign(count * dtype_size(type.dtype), 0);
  for (size_t i = 0; i < count; ++i) {
    const Token& t = literal.elements[i];
    switch (type.dtype) {
      case DType::fp16: put(value.data, i, double_to_half(parse_float<double>(t, "fp16"))); break;
      case DType::fp32: put(value.data, i, parse_float<float>(t, "fp32")); break;
      case DType::int32: put(value.data, i, parse_int32(t)); break;
      case DType::boolean: value.data[i] = parse_bool(t) ? 1 : 0; break;
      // Strings have already returned above, so this case does nothing.
      case DType::string: break;
      default: {
        // The narrow and unsigned integer types: whole numbers within their range.
        int64_t n = parse_integer(t, type.dtype);
        // This copies the first dtype_size bytes of n, which hold its value on a little-endian
        // host.
        std::memcpy(value.data.data() + i * dtype_size(type.dtype), &n, dtype_size(type.dtype));
        break;
      }
    }
  }
}

}  // namespace vorn::neural_engine::frontend
