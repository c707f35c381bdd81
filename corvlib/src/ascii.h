// Character classes and case folding shared by the string and container
// families. ASCII only and locale-independent: these run on every request
// (header names, directive words, content types), so they never consult the
// C locale and never allocate.
#pragma once

namespace corv {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr unsigned char foldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// White space in protocol text: blank, tab, CR, LF, VT, FF.
constexpr bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A blank of the configuration syntax: any byte from 1 to 32 (space, tab, line
// ends and the other control characters). Bytes from 128 up are text.
constexpr bool isBlank(unsigned char c) { return c >= 1 && c <= 32; }

// A character of an HTTP token (RFC 9110 section 5.6.2): method names and
// header field names are tokens.
constexpr bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p) {
    if (c == static_cast<unsigned char>(*p)) return true;
  }
  return false;
}

// The separators that directive and keyword folding drops.
constexpr bool isWordJoiner(unsigned char c) { return c == '-' || c == '_'; }

}  // namespace corv
