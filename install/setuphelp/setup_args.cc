// Splitting the installer exports' argument text and giving texts back.
#include "install/setuphelp/setup_args.h"

#include <string.h>

namespace setuphelp {

std::vector<std::string> splitArgs(const char* args) {
  std::vector<std::string> out;
  if (!args) return out;
  const char* p = args;
  while (*p) {
    while (*p == '+') ++p;
    const char* start = p;
    while (*p && *p != '+') ++p;
    // Text ending in '+' leaves an empty last piece, dropped here: "a++b+" gives "a" and "b".
    if (p > start) out.emplace_back(start, p);
  }
  return out;
}

int giveText(char* args, const std::string& result) {
  if (!args || result.size() > kResultMax) return 0;
  // The extra byte is the NUL, so at most 1024 bytes are written.
  memcpy(args, result.c_str(), result.size() + 1);
  return 1;
}

bool hasControl(const std::string& text) {
  // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass for controls.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace setuphelp
