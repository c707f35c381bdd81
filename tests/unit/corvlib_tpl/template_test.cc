// Templates: wildcard matching in every mode, substitution, address
// templates on octet boundaries, and the result conventions.
#include "corvlib/template.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "corvlib/lthd.h"
#include "corvlib/pool.h"

namespace {

struct TemplateDeleter {
  void operator()(HTTemplate* t) const { HTTemplate_free(t); }
};
using Tpl = std::unique_ptr<HTTemplate, TemplateDeleter>;
Tpl compile(const char* text) { return Tpl(HTTemplate_compile(text)); }

constexpr int NOCASE = HT_MATCH_NOCASE, CASE = HT_MATCH_CASE, URL = HT_MATCH_URL, ADDR = HT_MATCH_ADDRESS;

struct MatchCase {
  const char* pattern;
  const char* text;
  int mode;
  bool match;
};

TEST(Template, MatchTable) {
  const MatchCase cases[] = {
      // Literal text: whole text only.
      {"/docs/index.html", "/docs/index.html", CASE, true},
      {"/docs/index.html", "/docs/index.htm", CASE, false},
      {"/docs/index.html", "/docs/index.html2", CASE, false},
      {"", "", CASE, true},
      {"", "a", CASE, false},
      // One wildcard at the start, in the middle, at the end; empty runs.
      {"*", "", CASE, true},
      {"*", "anything at all", CASE, true},
      {"*.gif", "/a/b.gif", CASE, true},
      {"*.gif", "/a/b.gif.txt", CASE, false},
      {"/a/*/c", "/a/b/x/c", CASE, true},
      {"/a/*/c", "/a//c", CASE, true},
      {"/a/*/c", "/a/c", CASE, false},  // prefix and suffix may not overlap
      {"a*a", "a", CASE, false},
      {"ab*ba", "aba", CASE, false},
      {"/docs/*", "/docs/", CASE, true},
      {"/docs/*", "/docs", CASE, false},
      // Several wildcards.
      {"**", "", CASE, true},
      {"*a*b*c*", "xxaxxbxxc", CASE, true},
      {"*a*b*c*", "xxcxxbxxa", CASE, false},
      {"/x/*/y/*/z", "/x/1/y/2/y/3/z", CASE, true},
      {"/x/*/y/*/z", "/x/1/z/y/3", CASE, false},
      // Case modes; any other true value is a case-sensitive flag.
      {"/Docs/*", "/docs/x", NOCASE, true},
      {"/Docs/*", "/docs/x", CASE, false},
      {"/Docs/*", "/docs/x", 7, false},
      {"*.GIF", "/a.gif", NOCASE, true},
      // URL mode: scheme and host without case, the rest byte for byte.
      {"http://www.example.com/Path/*", "HTTP://WWW.EXAMPLE.COM/Path/x", URL, true},
      {"http://www.example.com/Path/*", "http://www.example.com/path/x", URL, false},
      {"http://*.example.com/*", "http://A.Example.COM/x?q", URL, true},
      {"http://host/A?*", "http://HOST/A?x", URL, true},
      {"/Docs/*", "/docs/", URL, false},
      // Text modes read a numeric template as plain text.
      {"10.*", "10.evil.example", CASE, true},
      // Address mode: numeric templates on whole octets of canonical IPv4.
      {"10.1.2.3", "10.1.2.3", ADDR, true},
      {"10.1.2.3", "10.1.2.30", ADDR, false},
      {"10.1.2.3", "010.1.2.3", ADDR, false},
      {"10.1.2.3", "10.1.2.3 ", ADDR, false},
      {"9.20.*", "9.20.1.2", ADDR, true},
      {"9.20.*", "9.200.1.2", ADDR, false},
      {"9.2*", "9.20.1.2", ADDR, false},  // "*" inside an octet covers that octet only
      {"9.2*.1.2", "9.20.1.2", ADDR, true},
      {"1*.1.1.1", "12.1.1.1", ADDR, true},
      {"10.*", "10.evil.example", ADDR, false},
      {"10.*.*.*", "10.1.2.3", ADDR, true},
      {"10.*.*.*", "10.1.2", ADDR, false},
      {"10.*.3.4", "10.255.3.4", ADDR, true},
      {"127.*", "127.0.0.1", ADDR, true},
      {"127.*", "128.0.0.1", ADDR, false},
      {"10.1.2.3.*", "10.1.2.3", ADDR, false},
      {"10.1", "10.1.0.0", ADDR, false},
      {"10..2.3", "10..2.3", ADDR, false},
      {"300.*", "300.1.1.1", ADDR, false},
      {"*.*.*.*", "1.2.3.4", ADDR, true},
      {"*.*.*.*", "a.b.c.d", ADDR, false},
      // Address mode: name templates without case.
      {"*.example.com", "WWW.Example.COM", ADDR, true},
      {"*.example.com", "10.1.2.3", ADDR, false},
      {"*", "anything", ADDR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text + " mode " + std::to_string(c.mode));
    Tpl t = compile(c.pattern);
    ASSERT_NE(t, nullptr);
    const char* r = HTTemplate_match(t.get(), nullptr, c.text, c.mode, nullptr);
    // Without a replacement a match answers the text itself, no copy.
    EXPECT_EQ(r, c.match ? c.text : nullptr);
    EXPECT_EQ(HTTemplate_spans(t.get(), c.text, c.mode, nullptr, 0), c.match ? HTTemplate_wildcards(t.get()) : -1);
    if (c.mode == URL) {
      EXPECT_EQ(HTTemplate_matchUrl(t.get(), nullptr, c.text, nullptr), r);
    }
    if (c.mode == ADDR) {
      EXPECT_EQ(HTTemplate_matchAddress(t.get(), c.text), c.match ? HT_ADDR_MATCH : HT_ADDR_NO_MATCH);
    }
  }
}

TEST(Template, AddressFunctionsAnswerZeroOnAMatch) {
  Tpl net = compile("10.*.*.*");
  // The fixed convention: 0 is a match, the opposite of the pointer matches.
  EXPECT_EQ(HT_ADDR_MATCH, 0);
  EXPECT_EQ(HTTemplate_matchAddress(net.get(), "10.1.2.3"), 0);
  EXPECT_NE(HTTemplate_matchAddress(net.get(), "11.1.2.3"), 0);
  EXPECT_EQ(HTTemplate_matchAddress(nullptr, "10.1.2.3"), HT_ADDR_NO_MATCH);
  EXPECT_EQ(HTTemplate_matchAddress(net.get(), nullptr), HT_ADDR_NO_MATCH);

  // A peer whose reverse name merely looks like an address in the network
  // does not satisfy a numeric template; its real address does.
  EXPECT_EQ(HTTemplate_matchPeer(net.get(), "192.168.1.1", "10.1.2.3"), HT_ADDR_NO_MATCH);
  EXPECT_EQ(HTTemplate_matchPeer(net.get(), "10.9.9.9", "evil.example"), HT_ADDR_MATCH);
  EXPECT_EQ(HTTemplate_matchPeer(net.get(), nullptr, nullptr), HT_ADDR_NO_MATCH);
  // A name template is tested against the host name (any case) and the address.
  Tpl name = compile("*.corp.example");
  EXPECT_EQ(HTTemplate_matchPeer(name.get(), "192.168.1.1", "PC7.Corp.Example"), HT_ADDR_MATCH);
  EXPECT_EQ(HTTemplate_matchPeer(name.get(), "192.168.1.1", nullptr), HT_ADDR_NO_MATCH);
  Tpl any = compile("*");
  EXPECT_EQ(HTTemplate_matchPeer(any.get(), "192.168.1.1", nullptr), HT_ADDR_MATCH);
}

struct ApplyCase {
  const char* pattern;
  const char* replacement;  // nullptr: no replacement
  const char* text;
  int mode;
  const char* result;  // nullptr: no match
};

TEST(Template, SubstitutionTable) {
  const ApplyCase cases[] = {
      {"/docs/*", "/var/www/*", "/docs/a/b.html", CASE, "/var/www/a/b.html"},
      // Each wildcard takes the shortest text that lets the rest match.
      {"http://*/*", "https://*/x/*", "http://host/a/b", CASE, "https://host/x/a/b"},
      {"*a*", "[*][*]", "baaa", CASE, "[b][aa]"},
      // Wildcards are used in order; extra replacement stars get nothing.
      {"/a/*/b/*", "/x/*", "/a/1/b/2", CASE, "/x/1"},
      {"/a/*/b/*", "/x/*/y/*/z/*", "/a/1/b/2", CASE, "/x/1/y/2/z/"},
      {"/old", "/new/*", "/old", CASE, "/new/"},
      {"/a/*", "/fixed.html", "/a/zzz", CASE, "/fixed.html"},
      // The text keeps its own case.
      {"/Docs/*", "/d/*", "/DOCS/Xy", NOCASE, "/d/Xy"},
      {"/Docs/*", "/d/*", "/DOCS/Xy", CASE, nullptr},
      {"http://Host/*", "http://back/*", "HTTP://HOST/Mixed", URL, "http://back/Mixed"},
      // No replacement: the text itself.
      {"/docs/*", nullptr, "/docs/x", CASE, "/docs/x"},
      {"/docs/*", nullptr, "/other", CASE, nullptr},
  };
  LTHD lthd{};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " -> " + (c.replacement ? c.replacement : "(none)") + " on " + c.text);
    Tpl t = compile(c.pattern);
    Tpl r = compile(c.replacement);
    char* applied = HTTemplate_apply(t.get(), r.get(), c.text, c.mode, &lthd);
    if (!c.result) {
      EXPECT_EQ(applied, nullptr);
      EXPECT_EQ(HTTemplate_substitute(t.get(), r.get(), c.text, c.mode, nullptr, 0), -1);
      continue;
    }
    ASSERT_NE(applied, nullptr);
    EXPECT_STREQ(applied, c.result);
    EXPECT_NE(applied, c.text);  // a pool copy, also without a replacement
    if (c.replacement) {
      EXPECT_STREQ(HTTemplate_match(t.get(), r.get(), c.text, c.mode, &lthd), c.result);
    }
    char buf[64];
    long n = HTTemplate_substitute(t.get(), r.get(), c.text, c.mode, buf, sizeof buf);
    EXPECT_EQ(n, static_cast<long>(strlen(c.result)));
    EXPECT_STREQ(buf, c.result);
  }
  EXPECT_GT(HTPool_used(&lthd), 0u);
  HTPool_destroy(&lthd);
}

TEST(Template, SubstituteIntoASmallBufferCutsAndReportsTheFullLength) {
  Tpl t = compile("/docs/*");
  Tpl r = compile("/var/www/*");
  char buf[8];
  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(HTTemplate_substitute(t.get(), r.get(), "/docs/abc", CASE, buf, 5), 12);
  EXPECT_STREQ(buf, "/var");
  EXPECT_EQ(buf[5], 'X');  // nothing written past the given size
  EXPECT_EQ(HTTemplate_substitute(t.get(), r.get(), "/docs/abc", CASE, nullptr, 0), 12);
  EXPECT_EQ(HTTemplate_substitute(t.get(), nullptr, "/docs/abc", CASE, buf, 4), 9);
  EXPECT_STREQ(buf, "/do");
}

TEST(Template, SpansReportWhatEachWildcardCovered) {
  // The program path below a script template, as an Exec rule needs it.
  Tpl script = compile("/progs/*");
  HTTemplateSpan s[2];
  ASSERT_EQ(HTTemplate_spans(script.get(), "/progs/a/b/c", CASE, s, 2), 1);
  EXPECT_EQ(s[0].offset, 7u);
  EXPECT_EQ(s[0].length, 5u);

  // Only as many spans are written as asked for.
  Tpl three = compile("*-*-*");
  HTTemplateSpan one[2] = {{99, 99}, {99, 99}};
  ASSERT_EQ(HTTemplate_spans(three.get(), "a-bb-ccc", CASE, one, 1), 3);
  EXPECT_EQ(one[0].offset, 0u);
  EXPECT_EQ(one[0].length, 1u);
  EXPECT_EQ(one[1].offset, 99u);

  // More wildcards than the substitution keeps on the stack.
  std::string pattern, text, expect;
  for (int i = 0; i < 40; ++i) {
    pattern += "*/";
    text += std::to_string(i) + "/";
    expect += "<" + std::to_string(i) + ">";
  }
  std::string repl;
  for (int i = 0; i < 40; ++i) repl += "<*>";
  Tpl many = compile(pattern.c_str());
  Tpl manyRepl = compile(repl.c_str());
  char* out = HTTemplate_apply(many.get(), manyRepl.get(), text.c_str(), CASE, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out, expect);
  HTPool_release(nullptr);
}

TEST(Template, ReportsItsShape) {
  struct {
    const char* pattern;
    size_t prefix;
    int stars;
    int isPrefix;
    int numeric;
  } cases[] = {
      {"/*", 1, 1, 1, 0}, {"/docs/**", 6, 2, 1, 0}, {"/a/*/b", 3, 1, 0, 0},  {"/a", 2, 0, 0, 0},
      {"*", 0, 1, 1, 0},  {"10.1.*", 5, 1, 1, 1},   {"*.*.*.*", 0, 4, 0, 1}, {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Tpl t = compile(c.pattern);
    EXPECT_STREQ(HTTemplate_pattern(t.get()), c.pattern);
    EXPECT_EQ(HTTemplate_prefixLength(t.get()), c.prefix);
    EXPECT_EQ(HTTemplate_wildcards(t.get()), c.stars);
    EXPECT_EQ(HTTemplate_isPrefix(t.get()), c.isPrefix);
    EXPECT_EQ(HTTemplate_isNumeric(t.get()), c.numeric);
    char* copy = HTTemplate_text(t.get());
    EXPECT_STREQ(copy, c.pattern);
    EXPECT_NE(copy, HTTemplate_pattern(t.get()));
    free(copy);
  }
}

TEST(Template, MissingTemplateOrTextNeverMatches) {
  EXPECT_EQ(HTTemplate_compile(nullptr), nullptr);
  HTTemplate_free(nullptr);
  Tpl t = compile("*");
  EXPECT_EQ(HTTemplate_match(nullptr, nullptr, "x", CASE, nullptr), nullptr);
  EXPECT_EQ(HTTemplate_match(t.get(), nullptr, nullptr, CASE, nullptr), nullptr);
  EXPECT_EQ(HTTemplate_apply(t.get(), t.get(), nullptr, CASE, nullptr), nullptr);
  EXPECT_EQ(HTTemplate_spans(nullptr, "x", CASE, nullptr, 0), -1);
  EXPECT_EQ(HTTemplate_text(nullptr), nullptr);
  EXPECT_STREQ(HTTemplate_pattern(nullptr), "");
  EXPECT_EQ(HTTemplate_wildcards(nullptr), 0);
}

// Patterns that make a backtracking matcher try every way of placing the
// wildcards (exponential in their number) must still finish at once.
TEST(Template, ManyWildcardsStayPolynomial) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b*";
  std::string text(400, 'a');
  text += 'c';
  Tpl t = compile(pattern.c_str());
  for (int mode : {CASE, NOCASE, URL, ADDR}) {
    EXPECT_EQ(HTTemplate_match(t.get(), nullptr, text.c_str(), mode, nullptr), nullptr);
  }
  text.back() = 'b';
  EXPECT_NE(HTTemplate_match(t.get(), nullptr, text.c_str(), CASE, nullptr), nullptr);

  // A long inner piece that almost matches everywhere.
  std::string piece(300, 'a');
  Tpl almost = compile(("*" + piece + "b*").c_str());
  std::string haystack(20000, 'A');
  EXPECT_EQ(HTTemplate_match(almost.get(), nullptr, haystack.c_str(), NOCASE, nullptr), nullptr);
  haystack += "b";
  EXPECT_NE(HTTemplate_match(almost.get(), nullptr, haystack.c_str(), NOCASE, nullptr), nullptr);
}

}  // namespace
