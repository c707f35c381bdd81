// CARP v1.0 owner choice against an oracle written from the protocol's
// formulas (carp_oracle.py): member hashes, load-factor multipliers, URL
// hashes and the order members are tried in, over a table of URLs.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/rca/rca.h"
#include "server/rca/rca_config.h"
#include "tests/unit/rca/rca_fixture.h"

namespace {

// Each test describes its members in a table and hands it to check(), which turns the table into
// configuration text, loads it and reads the resulting group. The same table and kUrls go to
// oracle(), which runs a Python script and returns its output lines. Lines are matched by
// position: line i belongs to member i, and line members.size() + u to URL u. A change to the
// order on either side therefore breaks the comparison.
struct Member {
  std::string name;
  std::string capacity;  // as configured
  std::string size;      // as configured ("" for none given)
  unsigned kilobytes;    // what the size is in kilobytes, 0 unlimited
};

// The C functions take these as c_str() while the script gets the full length, so an entry with a
// zero byte inside would be hashed differently by the two.
const std::vector<std::string> kUrls = {
    "http://www.example.com/",
    "http://www.example.com/index.html",
    "http://a.example/x?y=z&w=%20",
    "http://b.example/\xc3\xa9t\xc3\xa9/\xff\x80",  // bytes above 127 subtract
    "ftp://files.example/pub/README",
    "",
    "http://c.example/" + std::string(300, 'q'),
    "http://d.example:8080/path/to/something/deep.gif",
    "http://e.example/1",
    "http://e.example/2",
    "http://e.example/3",
    "http://e.example/4",
};

// The loop variable is unsigned so that a byte such as 0xc3 gives the indexes 12 and 3, "c3"; as a
// negative char it would index before the digits.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The oracle's lines for these members and the URL table.
std::vector<std::string> oracle(const std::vector<Member>& members, bool reduced, const qeltest::TempDir& dir) {
  // Names and capacities are pasted in unescaped, so a name may hold no quote or backslash and a
  // capacity must read as a JSON number. An unset capacity is sent as 1.
  std::string input = "{\"reduced\": " + std::string(reduced ? "true" : "false") + ", \"members\": [";
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    input += (i ? "," : "") + std::string("{\"name\": \"") + m.name +
             "\", \"capacity\": " + (m.capacity.empty() ? "1" : m.capacity) +
             ", \"size\": " + std::to_string(m.kilobytes) + "}";
  }
  input += "], \"urls\": [";
  for (size_t i = 0; i < kUrls.size(); ++i) input += (i ? ",\"" : "\"") + hex(kUrls[i]) + "\"";
  input += "]}";
  std::string in = dir.write("oracle.json", input);
  std::string command = "python3 " QEL_SOURCE_DIR "/tests/unit/rca/carp_oracle.py < " + in;
  // A script that cannot run yields no lines here; the line count asserted in check() turns that
  // into a test failure.
  FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (!p) return lines;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l = line;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  return lines;
}

class Carp : public qeltest::RcaTest {
 protected:
  void check(const std::vector<Member>& members, bool reduced) {
    std::string text = "ArrayName carp\n";
    if (reduced) text += "RCAHashUrlOnly on\n";
    for (size_t i = 0; i < members.size(); ++i) {
      const Member& m = members[i];
      // The third member gets last octet 3 and port 3003. Loopback addresses are needed because a
      // group in which no member is this host is discarded.
      text += "Member " + m.name + " {\n  RCAAddr 127.0.0." + std::to_string(i + 1) + "\n  RCAPort " +
              std::to_string(3001 + i) + "\n";
      if (!m.capacity.empty()) text += "  Capacity " + m.capacity + "\n";
      if (!m.size.empty()) text += "  CacheSize " + m.size + "\n";
      text += "}\n";
    }
    std::string errors;
    loadText(text, &errors);
    const HTRCAGroup* g = HTRCA_group();
    ASSERT_NE(g, nullptr) << errors;
    ASSERT_EQ(g->memberCount, members.size()) << errors;
    std::vector<std::string> lines = oracle(members, reduced, dir);
    ASSERT_EQ(lines.size(), members.size() + kUrls.size());
    for (uint32_t i = 0; i < g->memberCount; ++i) {
      std::istringstream in(lines[i]);
      std::string word, name;
      uint32_t hash = 0;
      double multiplier = 0;
      in >> word >> name >> hash >> multiplier;
      SCOPED_TRACE(lines[i]);
      EXPECT_EQ(g->members[i]->name, name);
      EXPECT_EQ(g->members[i]->memberHash, hash);
      // The multiplier arrives as decimal text, so it is compared with a tolerance; names and
      // hashes must match exactly.
      EXPECT_NEAR(g->members[i]->multiplier, multiplier, 1e-9);
    }
    std::vector<HTRCAOrderEntry> order(g->memberCount);
    for (size_t u = 0; u < kUrls.size(); ++u) {
      const std::string& line = lines[members.size() + u];
      SCOPED_TRACE(line);
      std::istringstream in(line);
      std::string word;
      uint32_t hash = 0;
      in >> word >> hash;
      EXPECT_EQ(HTRCA_urlHash(kUrls[u].c_str()), hash);
      int owner = HTRCA_carpOwner(kUrls[u].c_str(), order.data());
      std::vector<std::string> expected, got;
      for (std::string name; in >> name;) expected.push_back(name);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(g->members[owner]->name, expected[0]);
      EXPECT_EQ(order[0].index, owner);
      if (reduced) {
        // The owner first, then every other member in index order.
        expected.resize(1);
        // With owner 1 of three members the expected order is 1, 0, 2.
        for (uint32_t k = 0; k < g->memberCount; ++k) {
          if (static_cast<int>(k) != owner) expected.push_back(g->members[k]->name);
        }
      }
      for (const HTRCAOrderEntry& e : order) got.push_back(g->members[e.index]->name);
      EXPECT_EQ(got, expected);
    }
  }
};

TEST_F(Carp, EqualMembersHaveMultiplierOne) {
  check(
      {{"alpha.example", "", "100", 102400}, {"beta.example", "", "100", 102400}, {"gamma.example", "", "100", 102400}},
      false);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(HTRCA_group()->members[i]->multiplier, 1.0);
}

// A bare CacheSize counts megabytes: 300 is 300 x 1024 = 307200 kilobytes, and "2 G" is 2 x 1024 x
// 1024 = 2097152.
TEST_F(Carp, UnequalCapacitiesAndSizes) {
  check({{"alpha.example", "1", "100", 102400},
         {"beta.example", "2.5", "300", 307200},
         {"gamma.example", "0.5", "2 G", 2097152},
         {"delta.example", "1", "50", 51200}},
        false);
}

// One unlimited member sets the cacheSize of both to 1, so the 100 given for beta.example no
// longer counts and only the capacities 3 and 1 differ.
TEST_F(Carp, AnUnlimitedSizeLeavesTheCapacitiesToWeigh) {
  check({{"alpha.example", "3", "none", 0}, {"beta.example", "1", "100", 102400}}, false);
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(HTRCA_group()->members[i]->cacheSize, 1u);
}

TEST_F(Carp, ReducedModeTakesTheUrlHashModuloTheMembers) {
  check({{"alpha.example", "", "", 0}, {"beta.example", "", "", 0}, {"gamma.example", "", "", 0}}, true);
}

}  // namespace
