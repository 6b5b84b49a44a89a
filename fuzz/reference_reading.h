#pragma once

// Slow, deliberately different readers of the command line's numbers and
// rectangles, for the fuzz targets to compare the product's readers against.
// Integers: magnitude accumulated in 128 bits, range checked once at the end.
// Floating point: std::from_chars with the sign and the "0x" prefix handled
// here, instead of strtod.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tamsel::fuzzref {

struct ReadInteger {
  bool negative = false;
  unsigned __int128 magnitude = 0;
};

// Sign then one or more digits, nothing else. The magnitude saturates just
// above 2^64, far enough past every range the readers check.
inline std::optional<ReadInteger> splitInteger(std::string_view text) {
  ReadInteger r;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    r.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr unsigned __int128 kCap = (static_cast<unsigned __int128>(1) << 64) + 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    r.magnitude = r.magnitude * 10 + static_cast<unsigned>(c - '0');
    if (r.magnitude > kCap) r.magnitude = kCap;
  }
  return r;
}

inline std::optional<uint32_t> readUnsigned32(std::string_view text) {
  auto r = splitInteger(text);
  if (!r) return std::nullopt;
  if (r->negative) {
    // Every nonzero digit after "-" steps below zero.
    if (r->magnitude != 0) return std::nullopt;
    return 0u;
  }
  if (r->magnitude > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(r->magnitude);
}

inline std::optional<int64_t> readInt64(std::string_view text) {
  auto r = splitInteger(text);
  if (!r) return std::nullopt;
  const unsigned __int128 two63 = static_cast<unsigned __int128>(1) << 63;
  if (r->negative) {
    if (r->magnitude > two63) return std::nullopt;
    return static_cast<int64_t>(-static_cast<__int128>(r->magnitude));
  }
  if (r->magnitude >= two63) return std::nullopt;
  return static_cast<int64_t>(r->magnitude);
}

// What a floating-point text reads as. `outOfRange` marks a number whose
// value does not fit a double (overflow, or underflow to a subnormal or
// zero): how those read is the product's choice, within the bounds that
// checkDouble below allows.
struct ReadDouble {
  double value = 0;
  bool negative = false;
  bool outOfRange = false;
};

inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// After "0x": hex digits with at most one point, at least one digit, then
// optionally "p" or "P", one optional sign and decimal digits. Anything else
// ends strtod's reading early, so the whole text is not a number.
inline bool isWholeHexFloat(std::string_view t) {
  size_t i = 0, digits = 0;
  while (i < t.size() && isHexDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isHexDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i == t.size()) return true;
  if (t[i] != 'p' && t[i] != 'P') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

inline std::optional<ReadDouble> readDouble(std::string_view text) {
  if (text.empty() || isBlank(text.front())) return std::nullopt;
  ReadDouble r;
  if (text.front() == '+' || text.front() == '-') {
    r.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a '-' of its own and neither '+' nor blanks; strtod
  // takes exactly one sign.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::chars_format format = std::chars_format::general;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    format = std::chars_format::hex;
    // from_chars would accept "inf"/"nan" here, which strtod does not after
    // "0x", and libstdc++ 12 also takes "p+-2" as an exponent of -2; so the
    // hex grammar is checked here and from_chars only computes the value.
    if (!isWholeHexFloat(text)) return std::nullopt;
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, format);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    r.outOfRange = true;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  r.value = r.negative ? -v : v;
  return r;
}

// True when `got` is an acceptable reading of `want`: the same bits (any NaN
// for a NaN, with the same sign); for an out-of-range text an infinity or a
// value below the smallest normal double, either way of the right sign.
inline bool sameDouble(double got, const ReadDouble& want) {
  if (std::signbit(got) != want.negative) return false;
  if (want.outOfRange) {
    return std::isinf(got) || std::fabs(got) < 2.2250738585072014e-308;
  }
  if (std::isnan(want.value)) return std::isnan(got);
  return std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want.value);
}

// The pieces between commas, in order; empty and unreadable ones dropped.
inline std::vector<ReadDouble> readRectNumbers(std::string_view text) {
  std::vector<ReadDouble> numbers;
  std::string_view::size_type pieceStart = 0;
  for (std::string_view::size_type i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (i > pieceStart) {
        if (auto v = readDouble(text.substr(pieceStart, i - pieceStart))) numbers.push_back(*v);
      }
      pieceStart = i + 1;
    }
  }
  return numbers;
}

}  // namespace tamsel::fuzzref
