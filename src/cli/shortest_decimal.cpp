#include "cli/shortest_decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/number_reading.h"

namespace tamsel {
namespace {

// The significant digits and decimal exponent of |value| in %.*e with
// `digits` digits. The decimal separator snprintf uses depends on the locale,
// so only the digits and the exponent are taken from its text.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal scientific(double magnitude, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, magnitude);
  Decimal d;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits += *p;
  }
  d.exponent = static_cast<int>(std::strtol(p + 1, nullptr, 10));
  return d;
}

// Reads digits and exponent back through the locale-independent reader.
double readBack(const Decimal& d) {
  std::string text = d.digits.substr(0, 1) + "." + d.digits.substr(1) + "e" +
                     std::to_string(d.exponent);
  return readDouble(text).value_or(std::nan(""));
}

// A whole number is written with all its digits exact, as to_chars does (so
// 2^60 is 1152921504606846976, not 1152921504606847000): %.0f, which has no
// decimal separator to depend on the locale. Same length either way.
std::string fixedForm(const Decimal& d, double magnitude) {
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= n - 1) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", magnitude);
    return buf;
  }
  if (d.exponent >= 0) return d.digits.substr(0, d.exponent + 1) + "." + d.digits.substr(d.exponent + 1);
  return "0." + std::string(-d.exponent - 1, '0') + d.digits;
}

std::string exponentForm(const Decimal& d) {
  std::string text = d.digits.substr(0, 1);
  if (d.digits.size() > 1) text += "." + d.digits.substr(1);
  const int e = d.exponent < 0 ? -d.exponent : d.exponent;
  text += d.exponent < 0 ? "e-" : "e+";
  if (e < 10) text += '0';
  return text + std::to_string(e);
}

}  // namespace

std::string shortestDecimal(double value) {
  const std::string sign = std::signbit(value) ? "-" : "";
  if (std::isnan(value)) return sign + "nan";
  if (std::isinf(value)) return sign + "inf";
  const double magnitude = std::fabs(value);
  // 17 significant digits always read back as the same double.
  Decimal d = scientific(magnitude, 17);
  for (int digits = 1; digits < 17; ++digits) {
    Decimal shorter = scientific(magnitude, digits);
    if (readBack(shorter) == magnitude) {
      d = shorter;
      break;
    }
  }
  // %e pads with zeros to the precision asked; the shortest form has none.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string fixed = fixedForm(d, magnitude);
  std::string exp = exponentForm(d);
  return sign + (exp.size() < fixed.size() ? exp : fixed);
}

}  // namespace tamsel
