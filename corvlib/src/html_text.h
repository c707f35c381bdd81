// Text put into generated HTML pages (directory listings, FTP and gopher
// listings): names HTML-escaped, link targets URL-escaped.
#pragma once
#include <ctype.h>
#include <string.h>

#include <string>

namespace corv_html {

// <, >, &, " and ' as character references.
inline std::string text(const std::string& in) {
  std::string out;
  for (char ch : in) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// A URL path with every byte outside the unreserved set and "/" escaped.
inline std::string href(const std::string& in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : in) {
    if (isalnum(ch) || strchr("-._~/", ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace corv_html
