// The URLs an origin names for invalidation in a Cache-Control value
// ("Invalidate-urls=<url> <url> ..."), and the check that an origin names
// only URLs of its own.
#pragma once
#include <string>
#include <vector>

// The longest URL invalidated.
constexpr size_t kInvalidateUrlMax = 1023;

// The URLs after each "Invalidate-urls=" of a value, separated by single
// blanks up to the end of the value (or the next "Invalidate-urls=" of
// header lines the engine joined, whose joining comma is dropped); empty
// entries and URLs longer than kInvalidateUrlMax are left out.
std::vector<std::string> invalidateUrls(const char* value);
// True when url is an absolute URL of the same scheme, host and port (a
// missing port being the scheme's default) as the absolute URL origin.
bool sameOrigin(const std::string& url, const char* origin);
