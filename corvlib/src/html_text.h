// Text put into generated HTML pages (directory listings, FTP and gopher
// listings): names HTML-escaped, link targets URL-escaped.
#pragma once
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"

namespace corv_html {

// The text with its markup characters as character references.
inline std::string text(const std::string& in) {
  char* escaped = HTStr_escapeHtml(in.c_str());
  std::string out = escaped ? escaped : "";
  free(escaped);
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
