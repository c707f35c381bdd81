// The argument text of the installer exports: split at runs of '+', and the
// text an export gives back copied into it.
#pragma once
#include <string>
#include <vector>

namespace setuphelp {

// Bytes of text an export may give back in args (its NUL follows).
constexpr size_t kResultMax = 1023;

// The arguments of the text: the pieces between runs of '+' (none for a
// NULL or empty text).
std::vector<std::string> splitArgs(const char* args);
// Copies the result into args: 1, or 0 (args unchanged) when args is NULL
// or the result is longer than kResultMax.
int giveText(char* args, const std::string& result);
// True when the text holds a control character (a byte below 0x20, or DEL).
bool hasControl(const std::string& text);

}  // namespace setuphelp
