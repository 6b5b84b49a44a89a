#include "cli/text_escape.h"

namespace tamsel {
namespace {

// How many bytes at i form one control character: 0 when none.
size_t controlAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7f) return 1;
  if (b == 0xc2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

bool backslashNeedsDoubling(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return false;
  const char next = s[i + 1];
  return next == '\\' || next == 't' || next == 'n' || next == 'r' || next == 'x' ||
         controlAt(s, i + 1) > 0;
}

void appendHexByte(std::string& out, unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0xf]);
}

bool isClean(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (controlAt(s, i) > 0 || (s[i] == '\\' && backslashNeedsDoubling(s, i))) return false;
  }
  return true;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  if (isClean(text)) {
    out.append(text);
    return;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const size_t control = controlAt(text, i);
    if (control == 0) {
      out.push_back(ch);
      if (ch == '\\' && backslashNeedsDoubling(text, i)) out.push_back('\\');
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      for (size_t k = 0; k < control; ++k) appendHexByte(out, static_cast<unsigned char>(text[i + k]));
      i += control - 1;
    }
  }
}

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

}  // namespace tamsel
