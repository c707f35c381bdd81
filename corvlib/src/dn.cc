// Networks in address/length form and their membership test.
#include "corvlib/dn.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/memory.h"

// Parses a network written as address/length, or for IPv4 also address/mask, and tests whether
// addresses lie in it. Both arrays hold bytes in network order, as inet_pton writes them, and IPv4
// uses only the first four. HTDn_parse clears the host bits, and HTDn_match relies on that when it
// compares masked bytes with the network. The caller owns the parsed result and releases it with
// HTDn_free.
struct HTDn {
  int family;             // AF_INET or AF_INET6
  unsigned char net[16];  // network address (host bits cleared)
  unsigned char mask[16];
};

namespace {

int addressLength(int family) { return family == AF_INET ? 4 : 16; }

// A prefix of 20 gives FF FF F0 00: the third byte has 4 bits left, and the cast drops what the
// shift moves past 8 bits.
void maskFromLength(unsigned char* mask, int bytes, int prefix) {
  for (int i = 0; i < bytes; ++i) {
    int bits = prefix - 8 * i;
    mask[i] = bits >= 8 ? 0xFF : bits <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - bits));
  }
}

bool parseAddress(const char* text, int* family, unsigned char* out) {
  if (inet_pton(AF_INET, text, out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text, out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// A prefix length: decimal digits only, within the family's bits.
bool parseLength(const char* text, int maxBits, int* out) {
  // Three digits at most keep the value under 1000, so the sum cannot overflow.
  if (!*text || strlen(text) > 3) return false;
  int value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  if (value > maxBits) return false;
  *out = value;
  return true;
}

// An IPv4 mask: one bits first, then zero bits only.
bool contiguous(const unsigned char* mask, int bytes) {
  bool zero = false;
  for (int i = 0; i < bytes; ++i) {
    for (int b = 7; b >= 0; --b) {
      bool one = (mask[i] >> b) & 1;
      if (one && zero) return false;
      if (!one) zero = true;
    }
  }
  return true;
}

}  // namespace

HTDn* HTDn_parse(const char* text) {
  if (!text) return nullptr;
  const char* slash = strchr(text, '/');
  if (!slash || slash == text) return nullptr;
  std::string address(text, static_cast<size_t>(slash - text));
  HTDn spec{};
  if (!parseAddress(address.c_str(), &spec.family, spec.net)) return nullptr;
  int bytes = addressLength(spec.family);
  int prefix = 0;
  if (parseLength(slash + 1, bytes * 8, &prefix)) {
    maskFromLength(spec.mask, bytes, prefix);
  } else if (spec.family == AF_INET && inet_pton(AF_INET, slash + 1, spec.mask) == 1 && contiguous(spec.mask, 4)) {
    // "address/m.m.m.m"
  } else {
    return nullptr;
  }
  for (int i = 0; i < bytes; ++i) spec.net[i] &= spec.mask[i];
  auto* result = static_cast<HTDn*>(HT_MALLOC(sizeof(HTDn)));
  *result = spec;
  return result;
}

int HTDn_match(const HTDn* spec, const char* address) {
  if (!spec || !address) return 0;
  unsigned char a[16];
  int family = 0;
  // The families must agree, so an IPv6 address that embeds an IPv4 one does not match an IPv4
  // network.
  if (!parseAddress(address, &family, a) || family != spec->family) return 0;
  for (int i = 0; i < addressLength(family); ++i) {
    if ((a[i] & spec->mask[i]) != spec->net[i]) return 0;
  }
  return 1;
}

void HTDn_free(HTDn* spec) { free(spec); }
