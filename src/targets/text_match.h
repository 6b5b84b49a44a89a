#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// Canonical (NFC) form of a UTF-8 text, so that a precomposed letter and the
// same letter followed by its combining mark compare equal. Text that is not
// valid UTF-8 is returned unchanged and compares by its bytes.
std::string canonicalForm(std::string_view text);

// Case-sensitive equality under canonical equivalence.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Case-sensitive substring test under canonical equivalence; the empty text is
// contained in nothing.
bool canonicallyContains(std::string_view haystack, std::string_view needle);

}  // namespace tamsel
