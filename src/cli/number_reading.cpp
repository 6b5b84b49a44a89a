/*
 * Reads numbers, rectangles and sizes from text, answering with nothing when the text does not
 * fit. Integers go through one template that checks for overflow digit by digit; doubles go
 * through strtod_l in a fixed locale. readRect and readSize split their text and hand the pieces
 * to those readers.
 */
#include "cli/number_reading.h"

#include <locale.h>
#include <stdlib.h>
// locale_t, newlocale and strtod_l: in <locale.h> and <stdlib.h> on glibc and
// in POSIX 2008, in <xlocale.h> on macOS and the BSDs.
#if __has_include(<xlocale.h>)
#include <xlocale.h>
#endif

#include <limits>
#include <string>
#include <vector>

namespace tamsel {
namespace {

template <typename T>
std::optional<T> readInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Empty text and a lone sign both end here.
  if (i == text.size()) return std::nullopt;
  T value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (negative) {
      // Negative numbers are built downwards, since the minimum has no positive counterpart. The
      // test comes before the multiplication because signed overflow is undefined.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Made once and kept for the whole run; it fixes the decimal point as '.' whatever locale the
// process has set.
locale_t posixLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::optional<uint32_t> readUnsigned32(std::string_view text) {
  // Accumulating in 64 bits keeps "-0" readable while every negative digit
  // still falls out of the unsigned range.
  auto v = readInteger<int64_t>(text);
  if (!v || *v < 0 || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> readInt64(std::string_view text) { return readInteger<int64_t>(text); }

std::optional<double> readDouble(std::string_view text) {
  // strtod would skip leading blanks, so they are refused beforehand.
  if (text.empty() || isBlank(text.front())) return std::nullopt;
  std::string copy(text);  // strtod needs a terminator
  if (copy.size() != std::char_traits<char>::length(copy.c_str())) return std::nullopt;
  char* end = nullptr;
  double v = strtod_l(copy.c_str(), &end, posixLocale());
  // The whole text must be used up: "5s" stops at the 's' and is refused. "inf" and "nan" do pass,
  // so callers check the range themselves.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

std::optional<Rect> readRect(std::string_view text) {
  std::vector<double> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    if (!piece.empty()) {
      // Empty and unreadable pieces are dropped, and only the count of the rest matters:
      // "0,,0,x,800,600" still gives four numbers.
      if (auto v = readDouble(piece)) numbers.push_back(*v);
    }
    start = comma + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  return Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<MovieSize> readSize(std::string_view text) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> width = readInt64(text.substr(0, x));
  // For "1280x720" the split is at 4, giving "1280" and "720". A second 'x' stays in the height
  // and makes it unreadable; zero and negative sizes pass.
  const std::optional<int64_t> height = readInt64(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return MovieSize{*width, *height};
}

}  // namespace tamsel
