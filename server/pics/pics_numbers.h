// Numbers of rule texts and labels, read and written in the C locale
// whatever locale the engine runs in ("2.5" is two and a half also where
// the decimal mark is a comma).
#pragma once
#include <string>

// Reads a number as strtod does in the C locale (leading blanks, a sign,
// decimals, an exponent); *end, when given, gets the first character after
// it (text itself when there is no number). 0 when there is none.
double HTPics_readNumber(const char* text, const char** end);
// The number as a float; values beyond the float range become infinities.
float HTPics_toFloat(double value);
// The number with `decimals` places after the point ("%0.3f").
std::string HTPics_fixed(double value, int decimals);
// The number in the shortest form that reads back as the same value.
std::string HTPics_shortest(double value);
