/*
 * Normalizes both texts with utf8proc and then works on the resulting bytes, so both comparisons
 * inherit canonicalForm's fallback to the unchanged text.
 */
#include "targets/text_match.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace tamsel {

std::string canonicalForm(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  // utf8proc_map allocates the result with malloc, hence free; taking ownership before the copy
  // releases it even if building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  return canonicalForm(a) == canonicalForm(b);
}

bool canonicallyContains(std::string_view haystack, std::string_view needle) {
  // Without this check find would report an empty needle at position 0.
  if (haystack.empty() || needle.empty()) return false;
  return canonicalForm(haystack).find(canonicalForm(needle)) != std::string::npos;
}

}  // namespace tamsel
