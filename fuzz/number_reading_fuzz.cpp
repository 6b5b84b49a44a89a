// Compares the command line's number and rectangle readers with the slow
// references in reference_reading.h on arbitrary text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/number_reading.h"
#include "escaped_text.h"
#include "reference_reading.h"

namespace {

// Escapes the text, since arbitrary bytes would garble the log, then aborts so that the fuzzer
// records the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "number_reading_fuzz: %s for text of %zu bytes: ", what, text.size());
  tamsel::fuzzref::printEscaped(stderr, text);
  std::fputc('\n', stderr);
  std::abort();
}

void checkDouble(const char* what, std::optional<double> got,
                 const std::optional<tamsel::fuzzref::ReadDouble>& want, std::string_view text) {
  // Presence is settled first, so the next line can dereference `want` whenever `got` holds a
  // value.
  if (got.has_value() != want.has_value()) fail(what, text);
  if (got && !tamsel::fuzzref::sameDouble(*got, *want)) fail(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace ref = tamsel::fuzzref;

  // Comparing the optionals checks acceptance and value at once: two refusals are equal, a refusal
  // and a zero are not.
  if (tamsel::readUnsigned32(text) != ref::readUnsigned32(text)) fail("readUnsigned32", text);
  if (tamsel::readInt64(text) != ref::readInt64(text)) fail("readInt64", text);
  checkDouble("readDouble", tamsel::readDouble(text), ref::readDouble(text), text);

  const auto rect = tamsel::readRect(text);
  const auto numbers = ref::readRectNumbers(text);
  // The reference drops empty and unreadable pieces, so "1,,2,x,3,4" leaves four numbers and must
  // read as a rectangle. This check also makes indexes 0 to 3 valid below.
  if (rect.has_value() != (numbers.size() == 4)) fail("readRect: presence", text);
  if (rect) {
    checkDouble("readRect x", rect->x, numbers[0], text);
    checkDouble("readRect y", rect->y, numbers[1], text);
    checkDouble("readRect width", rect->width, numbers[2], text);
    checkDouble("readRect height", rect->height, numbers[3], text);
  }
  return 0;
}
