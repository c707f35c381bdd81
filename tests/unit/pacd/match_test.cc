// How policy patterns match the values of their entry types.
#include <gtest/gtest.h>

#include "plugins/pacauth/daemon/pacd_decide.h"

namespace {

TEST(PacMatch, ByType) {
  const struct {
    int type;
    const char* value;
    const char* pattern;
    int result;
  } cases[] = {
      // Group and user DNs: normalised, the pattern ends the value.
      {0, "cn=joe, o=acme", "o=acme", 1},
      {0, "O=ACME", "o=acme", 0},
      {1, "uid=joe,ou=people,o=acme", "UID=Joe, OU=People, O=Acme", 0},
      {1, "uid=joe,ou=people,o=acme", "*ou=people,o=acme", 1},
      {1, "o=acme", "*o=acme", 1},  // a leading "*" makes any match partial
      {1, "o=acme", "ou=people,o=acme", -1},
      {1, "uid=joe,o=other", "o=acme", -1},
      {0, "cn=anything", "*", 1},
      // Host names: the suffix rule as they stand.
      {3, "www.example.com", "*.example.com", 1},
      {3, "example.com", "*.example.com", -1},
      {3, "exact.host", "exact.host", 0},
      {3, "my.exact.host", "exact.host", 1},
      // Addresses and URLs: the pattern begins the value.
      {2, "10.1.2.3", "10.1.*", 1},
      {2, "10.1.", "10.1.*", 0},
      {2, "10.10.0.1", "10.1.*", -1},
      {2, "10.2.0.10", "10.2.0.1", 1},
      {4, "http://blocked.test/a", "http://blocked.test/*", 1},
      {4, "http://blocked.test", "http://blocked.test/*", -1},
      {4, "http://x/Secret", "http://x/Secret", 0},
      {4, "http://x/secret", "http://x/Secret", -1},
      // Nothing to match.
      {2, nullptr, "10.*", -1},
      {9, "x", "x", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pac_match(c.type, c.value, c.pattern), c.result)
        << c.type << " " << (c.value ? c.value : "(none)") << " " << c.pattern;
  }
}

}  // namespace
