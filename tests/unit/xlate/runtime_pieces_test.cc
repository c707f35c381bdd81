// The runtime pieces under translation and local documents: URL parts, the
// name matchers of access files, suffix tables, the rule tree's cursor and
// the application table's limit.
#include <gtest/gtest.h>

#include <string>

#include "corvlib/apptable.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/ruletree.h"
#include "corvlib/suffix.h"
#include "corvlib/template.h"
#include "corvlib/url.h"

namespace {

// Small tables of inputs go through the URL, name-matching, suffix and rule-tree functions, and
// each result is compared with a written-out answer. Null results become printable markers here,
// so a missing part and an empty one stay different in a comparison. Functions that edit their
// argument get a fresh writable copy for each case. The suffix and rule-tree tests build their own
// tables, query them and free them again, so no entry carries over into another test.
std::string text(const char* s) { return s ? s : "<null>"; }
std::string token(HTToken t) { return t ? HTToken_text(t) : "<none>"; }

TEST(UrlParts, PartsOfUrlsAndPaths) {
  LTHD* l = HTThreadCtx_current();
  struct Case {
    const char* url;
    int parts;
    const char* want;
  } cases[] = {
      {"http://h:8080/a/b?q=1#f", HT_URL_ACCESS, "http"},
      {"http://h:8080/a/b?q=1#f", HT_URL_HOST, "h:8080"},
      {"http://h:8080/a/b?q=1#f", HT_URL_PATH, "/a/b?q=1"},
      {"http://h:8080/a/b?q=1#f", HT_URL_ACCESS | HT_URL_HOST | HT_URL_PUNCTUATION, "http://h:8080"},
      {"http://h", HT_URL_PATH, "/"},
      {"/local/x", HT_URL_PATH, "/local/x"},
      {"/local/x", HT_URL_ACCESS, ""},
      {"file:/tmp/x", HT_URL_ACCESS, "file"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(HTUrl_partOf(c.url, c.parts, l)), c.want) << c.url << " " << c.parts;
}

TEST(UrlParts, SplitInPlace) {
  struct Case {
    const char* url;
    const char *scheme, *host, *absolute, *relative, *anchor;
  } cases[] = {
      {"http://h:8080/a/b?q=1#f", "http", "h:8080", "a/b?q=1", nullptr, "f"},
      {"http://h?q", "http", "h", nullptr, "?q", nullptr},  // the "?" survives the host's end
      {"http://h", "http", "h", nullptr, nullptr, nullptr},
      {"http://h/", "http", "h", "", nullptr, nullptr},
      {"file:///etc/x", "file", nullptr, "etc/x", nullptr, nullptr},  // empty host: none
      {"//h/p", nullptr, "h", "p", nullptr, nullptr},
      {"/local/x", nullptr, nullptr, "local/x", nullptr, nullptr},
      {"../c.html#top", nullptr, nullptr, nullptr, "../c.html", "top"},
      {"mailto:a@b", "mailto", nullptr, nullptr, "a@b", nullptr},
      {"", nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The split works in the caller's buffer, so each case needs a writable copy that lives until
    // the parts have been compared.
    std::string buffer(c.url);
    HTUrlParts p;
    HTUrl_split(buffer.data(), &p);
    EXPECT_EQ(text(p.scheme), text(c.scheme));
    EXPECT_EQ(text(p.host), text(c.host));
    EXPECT_EQ(text(p.absolute), text(c.absolute));
    EXPECT_EQ(text(p.relative), text(c.relative));
    EXPECT_EQ(text(p.anchor), text(c.anchor));
  }
  // A null URL must still fill in the parts, so that a caller can test them without checking the
  // URL first.
  HTUrlParts none;
  HTUrl_split(nullptr, &none);
  EXPECT_EQ(none.scheme, nullptr);
  EXPECT_EQ(none.absolute, nullptr);
}

// Names that only look like dot segments ("...", "..?q", ".x") stay as
// they are.
TEST(UrlParts, SimplifyKeepsClimbsAboveTheStart) {
  // A ".." removes the segment before it and stays when there is none left: in "/a/../../x" the
  // first removes "a", the second has nothing to remove, and "/../x" remains. Double slashes are
  // kept.
  struct Case {
    const char *path, *want;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/../x", "/../x"},
      {"/a/../../x", "/../x"},
      {"a/../..", "../"},
      {"/a//b", "/a//b"},
      {"/", "/"},
      {"", ""},
      {"/dir/x/../y?q", "/dir/y?q"},
      {"/.well-known/a..b/...", "/.well-known/a..b/..."},
      {"/a/..?q", "/a/..?q"},
      {"/.x/..y/z.", "/.x/..y/z."},
      {".", "/"},
      {"..", "../"},
      {"/a/b/.", "/a/b/"},
      {"./a", "a"},
  };
  for (const Case& c : cases) {
    std::string buffer(c.path);
    HTUrl_simplify(buffer.data());
    // Shortening the text in place does not change the std::string's size, so the result is read
    // only up to its terminating zero; comparing the buffer itself would include leftover bytes.
    EXPECT_EQ(std::string(buffer.c_str()), c.want) << c.path;
  }
  HTUrl_simplify(nullptr);
}

// Leading and trailing runs shrink to one slash but do not vanish: "///a///b//" becomes "/a/b/".
TEST(UrlParts, CollapseSlashesLeavesOneOfEachRun) {
  struct Case {
    const char *path, *want;
  } cases[] = {{"/a//b", "/a/b"}, {"///a///b//", "/a/b/"}, {"//", "/"}, {"a//b", "a/b"}, {"/a/b", "/a/b"}, {"", ""}};
  for (const Case& c : cases) {
    std::string buffer(c.path);
    HTUrl_collapseSlashes(buffer.data());
    EXPECT_EQ(std::string(buffer.c_str()), c.want) << c.path;
  }
  HTUrl_collapseSlashes(nullptr);
}

// HTLib_matchString minds case, whereas HTLib_matchValue takes a method number and compares its
// name without case. The latter returns the zero-based position in the list, or -1, so 0 is a
// match.
TEST(NameMatchers, FileTemplatesAndMethodLists) {
  EXPECT_TRUE(HTLib_matchString("*.html", "a.html"));
  EXPECT_FALSE(HTLib_matchString("*.html", "a.HTML"));
  EXPECT_TRUE(HTLib_matchString("*", ""));
  EXPECT_FALSE(HTLib_matchString(nullptr, "a"));
  HTList* names = HTList_new();
  // The entries are string literals, so nothing may write to them or free them.
  HTList_append(names, const_cast<char*>("get"));
  HTList_append(names, const_cast<char*>("POST"));
  EXPECT_EQ(HTLib_matchValue(2, names), 0);   // GET, any case
  EXPECT_EQ(HTLib_matchValue(3, names), 1);   // POST
  EXPECT_EQ(HTLib_matchValue(4, names), -1);  // PUT is not listed
  // Added only after the check that PUT is not listed, since "*" at position 2 matches every
  // method.
  HTList_append(names, const_cast<char*>("*"));
  EXPECT_EQ(HTLib_matchValue(4, names), 2);
  HTList_delete(names);
}

// Each suffix of a name can supply a different property: "a.html.de.gz" takes its type from
// ".html", its language from ".de" and its encoding from ".gz". The configured ".html" type wins
// over the built-in one.
TEST(SuffixTables, ConfiguredEntriesBeforeTheBuiltInOnes) {
  HTLibConfig* config = HTLibConfig_new();
  HTRuntimeConfig* r = &config->runtime;
  EXPECT_EQ(HTSuffix_inUse(r), 0);
  HTSuffix_addType(".html", "text/x-custom", "8bit", 0.5, nullptr, r, nullptr);
  HTSuffix_addLanguage(".de", "de", 1.0, r, nullptr);
  HTSuffix_addEncoding(".gz", "x-gzip", 1.0, r, nullptr);
  HTSuffix_addType("*.*", "application/x-unknown", "binary", 1.0, nullptr, r, nullptr);
  EXPECT_EQ(HTSuffix_inUse(r), 1);
  struct Case {
    const char* path;
    const char* type;
    const char* encoding;
    const char* language;
  } cases[] = {
      {"/d/a.html", "text/x-custom", "<none>", "<none>"},
      {"/d/a.html.de.gz", "text/x-custom", "x-gzip", "de"},
      {"/d/a.png", "image/png", "<none>", "<none>"},                // built-in
      {"/d/a.weird", "application/x-unknown", "<none>", "<none>"},  // the "*.*" default
      {"/d/README", "text/plain", "<none>", "<none>"},              // no suffix
      {"/d.dir/file", "text/plain", "<none>", "<none>"},            // a dot in a directory is no suffix
  };
  for (const Case& c : cases) {
    HTSuffixInfo info;
    HTSuffix_lookup(c.path, r, &info);
    EXPECT_EQ(token(info.type), c.type) << c.path;
    EXPECT_EQ(token(info.encoding), c.encoding) << c.path;
    EXPECT_EQ(token(info.language), c.language) << c.path;
  }
  HTWelcome_add("home.html", nullptr, r, nullptr);
  HTWelcome_add("only-here.html", "10.0.0.*", r, nullptr);
  EXPECT_EQ(text(HTWelcome_name(r, 0, "127.0.0.1")), "home.html");
  EXPECT_EQ(text(HTWelcome_name(r, 1, "127.0.0.1")), "<null>");
  EXPECT_EQ(text(HTWelcome_name(r, 1, "10.0.0.7")), "only-here.html");
  // The contents go first, because this call still needs the structure that the next one frees.
  HTLibConfig_freeData(config);
  HTLibConfig_free(config);
}

TEST(RuleTree, CursorWalksMatchesInListOrderWithServerFilters) {
  const char* patterns[] = {"/a/*", "/a/b/*", "*", "/a/b/c", "/x/*", "/a/*"};
  std::vector<HTTemplate*> tmpls;
  std::vector<HTRuleTreeEntry> entries;
  int ids[6];
  // Each entry points at its own element of ids, which therefore has to outlive the tree. Only
  // entry 1 carries a port (81) and only entry 5 an address mask.
  for (int i = 0; i < 6; ++i) {
    ids[i] = i;
    tmpls.push_back(HTTemplate_compile(patterns[i]));
    entries.push_back(
        HTRuleTreeEntry{&ids[i], i, tmpls.back(), i == 5 ? "10.*" : nullptr, static_cast<uint16_t>(i == 1 ? 81 : 0)});
  }
  HTRuleTree* tree = HTRuleTree_build(entries.data(), 6, 0);
  auto walk = [&](const char* text, const char* host, uint16_t port) {
    std::string seen;
    // The cursor starts at -1 and carries the position from call to call; null ends the walk. The
    // digits collected show both which rules matched and in what order.
    int cursor = -1;
    while (void* r = HTRuleTree_next(tree, &cursor, text, host, port)) seen += std::to_string(*static_cast<int*>(r));
    return seen;
  };
  EXPECT_EQ(walk("/a/b/c", nullptr, 0), "01235");
  EXPECT_EQ(walk("/A/B/C", nullptr, 0), "01235");     // without case
  EXPECT_EQ(walk("/a/b/c", "127.0.0.1", 80), "023");  // rule 1 wants port 81, rule 5 a 10.* server
  EXPECT_EQ(walk("/a/b/c", "10.1.1.1", 81), "01235");
  EXPECT_EQ(walk("/q", nullptr, 0), "2");
  // The tree was built from these templates, so it is freed before them.
  HTRuleTree_free(tree);
  for (HTTemplate* t : tmpls) HTTemplate_free(t);
}

}  // namespace
