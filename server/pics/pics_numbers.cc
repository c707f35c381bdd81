// Numbers in the C locale.
#include "server/pics/pics_numbers.h"

#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>

#include <charconv>

namespace {

// Converts numbers to and from text: reading goes through strtod_l with a C locale object that
// cLocale makes on its first call and keeps, writing goes through std::to_chars, which knows no
// locale.
locale_t cLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

std::string chars(double value, std::chars_format format, int decimals) {
  char buffer[400];
  std::to_chars_result r = decimals < 0 ? std::to_chars(buffer, buffer + sizeof buffer, value)
                                        : std::to_chars(buffer, buffer + sizeof buffer, value, format, decimals);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string("0");
}

}  // namespace

double HTPics_readNumber(const char* text, const char** end) {
  char* stop = nullptr;
  locale_t c = cLocale();
  // Without a locale object, strtod reads by the locale in force.
  double value = c ? strtod_l(text, &stop, c) : strtod(text, &stop);
  if (end) *end = stop;
  return value;
}

float HTPics_toFloat(double value) {
  // Narrowing a double beyond the float range is undefined, so 1e39 is turned into infinity first.
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

std::string HTPics_fixed(double value, int decimals) { return chars(value, std::chars_format::fixed, decimals); }

std::string HTPics_shortest(double value) { return chars(value, std::chars_format::general, -1); }
