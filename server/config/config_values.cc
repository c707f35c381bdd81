// Directive value readers.
#include "server/config/config_values.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>

#include "corvlib/htstring.h"
#include "corvlib/memory.h"
#include "corvlib/value.h"

// Converts directive text into copies, numbers, switches and tidy paths, and checks URL templates.
// The number readers write their result on success alone, so a caller's default survives bad
// input.
char* HTConfig_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(HTMemory_malloc(n, "HTConfig", "HTConfig_strdup", __LINE__));
  memcpy(copy, text, n);
  return copy;
}

void HTConfig_setText(char** field, const char* text) {
  // Copying before freeing lets text point into the old value.
  char* copy = HTConfig_strdup(text);
  free(*field);
  *field = copy;
}

bool HTConfig_parseInt(const char* text, long* out) {
  if (!text) return false;
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
  // strtol returns 0 when it finds no digits, so "" or "-" must be refused beforehand.
  if (!isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno == ERANGE) return false;
  while (isspace(static_cast<unsigned char>(*end))) ++end;
  // Anything but blanks after the number refuses it, as in "80x".
  if (*end) return false;
  *out = value;
  return true;
}

bool HTConfig_parsePort(const char* text, long* out) {
  constexpr long kHighestPort = 65535;
  long value = 0;
  if (!HTConfig_parseInt(text, &value) || value < 1 || value > kHighestPort) return false;
  *out = value;
  return true;
}

int HTConfig_isOn(const char* word) { return HTValue_onOff(word) == 1; }

int HTConfig_isOff(const char* word) { return HTValue_onOff(word) == 0; }

std::string HTConfig_normalPath(const char* path) {
  if (!path || !*path) return "";
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  // "/a/b/../c/" ends as "/a/c"; a lone "/" is kept.
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool HTConfig_templateStartsLike(const char* text, std::initializer_list<const char*> schemes) {
  if (!text) return false;
  const size_t fixed = strcspn(text, "*");
  for (const char* scheme : schemes) {
    const size_t n = strlen(scheme);
    if (strncasecomp(text, scheme, fixed < n ? fixed : n) == 0) return true;
  }
  return false;
}
