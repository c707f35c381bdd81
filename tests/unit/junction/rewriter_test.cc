// Junction rewriting of HTML and CSS: the tag table a rewrite plug-in
// registers, links prefixed, mapped and left alone, documents cut into two
// blocks at every byte, two-byte charsets, and the prefix of reverse rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "corvlib/lthd.h"
#include "server/config/config_data.h"
#include "server/config/rule_db.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "tests/unit/config/config_fixture.h"

namespace qeltest {
namespace {

// The tag table of the junction rewrite plug-in.
const std::vector<std::vector<const char*>> kTagTable = {
    {"!--", "url"},
    {"a", "href"},
    {"applet", "archive", "codebase"},
    {"area", "href"},
    {"base", "href"},
    {"blockquote", "cite"},
    {"body", "background"},
    {"del", "cite"},
    {"embed", "pluginspage"},
    {"form", "action"},
    {"frame", "src", "longdesc"},
    {"head", "profile"},
    {"input", "src", "usemap"},
    {"iframe", "src", "longdesc"},
    {"ilayer", "src", "background"},
    {"img", "src", "usemap", "lowsrc", "longdesc", "dynsrc"},
    {"ins", "cite"},
    {"layer", "src", "background"},
    {"link", "href"},
    {"meta", "url"},
    {"object", "data", "classid^java:^javascript:", "codebase", "codepage", "usemap"},
    {"q", "cite"},
    {"script", "src"},
    {"table", "background"},
    {"td", "background"},
    {"th", "background"},
    {"tr", "background"},
    {"SPECIAL", "background-image", "url"},
};

int addRule(std::vector<const char*> list) {
  list.push_back(nullptr);
  return rwAddTagRule(list.data());
}
int removeRule(std::vector<const char*> list) {
  list.push_back(nullptr);
  return rwRemoveTagRule(list.data());
}

class Junction : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    static bool registered = [] {
      for (const auto& row : kTagTable) addRule(row);
      // A tag whose rule knows src only.
      addRule({"imgonly", "src"});
      return true;
    }();
    (void)registered;
    config = loadText(
        "JunctionRewrite on\n"
        "NoJunctionUrlPrefix /static/\n"
        "JunctionReplaceUrlPrefix /old/* /new/*\n"
        "Proxy /app/* http://backend.example/*\n"
        "Proxy /x/* http://backend.example/y/*\n");
    ASSERT_TRUE(config);
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
  }
  void TearDown() override {
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
    ConfigTest::TearDown();
  }

  // One block through the rewriter; "" plus a failure when it refuses.
  std::string consume(const std::string& block, const char* prefix = "/app") {
    std::vector<char> data(block.begin(), block.end());
    data.push_back('\0');
    char* out = nullptr;
    unsigned length = 0;
    int rc = rewriteplug_consume(data.data(), static_cast<int>(block.size()), prefix, &out, &length, lthd);
    EXPECT_EQ(rc, 0);
    std::string result = out ? std::string(out, length) : std::string();
    free(out);
    return result;
  }
  const HTConfigData* config = nullptr;

  std::string carried() {
    unsigned length = 0;
    const char* tag = ModRewrite_tagBuffer(lthd, &length);
    return tag ? std::string(tag, length) : std::string();
  }
};

TEST_F(Junction, TagsAndStyleBlocks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<img src=\"/i.gif\">", "<img src=\"/app/i.gif\">"},
      {"<IMG SRC='/i.gif'>", "<IMG SRC='/app/i.gif'>"},
      {"<a href=/x/y.html>", "<a href=/app/x/y.html>"},
      {"<a href = \"/x\" >", "<a href = \"/app/x\" >"},
      {"<img src=\"i.gif\">", "<img src=\"i.gif\">"},
      {"<img src=\"http://h.example/i.gif\">", "<img src=\"http://h.example/i.gif\">"},
      {"<img src=\"//h.example/i.gif\">", "<img src=\"//h.example/i.gif\">"},
      {"<img src=\"\">", "<img src=\"\">"},
      {"<a>", "<a>"},
      {"<p class=\"/x\">", "<p class=\"/x\">"},
      {"<abbr href=\"/x\">", "<abbr href=\"/x\">"},
      // Two URL attributes of one tag.
      {"<frame src=\"/f.html\" longdesc=\"/d.html\">", "<frame src=\"/app/f.html\" longdesc=\"/app/d.html\">"},
      {"<img lowsrc=\"/lo.gif\" src=\"/hi.gif\">", "<img lowsrc=\"/app/lo.gif\" src=\"/app/hi.gif\">"},
      // With src alone in the rule, the first src is inside lowsrc.
      {"<imgonly lowsrc=\"/lo.gif\" src=\"/hi.gif\">", "<imgonly lowsrc=\"/lo.gif\" src=\"/hi.gif\">"},
      // An unquoted value is not searched for attribute names.
      {"<img src=/src/a.gif alt=x>", "<img src=/app/src/a.gif alt=x>"},
      // Junction URL prefixes: left alone, or mapped.
      {"<img src=\"/static/a.gif\">", "<img src=\"/static/a.gif\">"},
      {"<a href=\"/old/p.html\">", "<a href=\"/new/p.html\">"},
      {"<a href=/old/p.html>", "<a href=/new/p.html>"},
      {"<object classid=\"javascript:go()\" data=\"/d.bin\">",
       "<object classid=\"javascript:go()\" data=\"/app/d.bin\">"},
      // CSS blocks.
      {"<style>body { background-image: url(/x.png) }</style>",
       "<style>body { background-image: url(/app/x.png) }</style>"},
      {"{background-image:url(\"/x.png\")}", "{background-image:url(\"/app/x.png\")}"},
      {"{ BACKGROUND-IMAGE : URL( '/x.png' ) }", "{ BACKGROUND-IMAGE : URL( '/app/x.png' ) }"},
      {"{ background-image: url(x.png); color: red }", "{ background-image: url(x.png); color: red }"},
      {"{ background-image: none }", "{ background-image: none }"},
      {"{ color: red }", "{ color: red }"},
      // Text around tags, a "<" that opens no tag.
      {"a < b <a href=\"/x\">x</a>", "a < b <a href=\"/app/x\">x</a>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ModRewrite_reset(lthd);
    if (!*c.in) continue;
    EXPECT_EQ(consume(c.in), c.out);
    EXPECT_EQ(carried(), "");
  }
}

// A document with every kind of piece: whatever two blocks it arrives in,
// the output is the same as for the whole.
const char kDocument[] =
    "<html><head><link rel=stylesheet href=\"/css/site.css\"><base href=\"/\"></head>\n"
    "<body background=/img/bg.gif>\n"
    "<style>\n.x { background-image: url(/img/x.png) }\n</style>\n"
    "<p>a < b, and some text with braces { that are not css }</p>\n"
    "<a href=\"/docs/a.html\" title=\"Docs\">docs</a> <a href=\"http://else.example/\">else</a>\n"
    "<img src=\"/static/logo.gif\" lowsrc=\"/img/lo.gif\"><img src='rel.gif'>\n"
    "<form action=\"/cgi/post\" method=post><input type=image src=\"/img/go.gif\"></form>\n"
    "<a href=\"/old/moved.html\">moved</a>\n"
    "</body></html>\n";

const char kRewritten[] =
    "<html><head><link rel=stylesheet href=\"/app/css/site.css\"><base href=\"/app/\"></head>\n"
    "<body background=/app/img/bg.gif>\n"
    "<style>\n.x { background-image: url(/app/img/x.png) }\n</style>\n"
    "<p>a < b, and some text with braces { that are not css }</p>\n"
    "<a href=\"/app/docs/a.html\" title=\"Docs\">docs</a> <a href=\"http://else.example/\">else</a>\n"
    "<img src=\"/static/logo.gif\" lowsrc=\"/app/img/lo.gif\"><img src='rel.gif'>\n"
    "<form action=\"/app/cgi/post\" method=post><input type=image src=\"/app/img/go.gif\"></form>\n"
    "<a href=\"/new/moved.html\">moved</a>\n"
    "</body></html>\n";

TEST_F(Junction, SameOutputWhereverTheBlocksSplit) {
  const std::string doc = kDocument;
  ASSERT_EQ(consume(doc), kRewritten);
  for (size_t cut = 1; cut < doc.size(); ++cut) {
    SCOPED_TRACE(cut);
    ModRewrite_reset(lthd);
    std::string first = consume(doc.substr(0, cut));
    // The first block's output stops before a cut tag.
    ASSERT_EQ(std::string(kRewritten).compare(0, first.size(), first), 0) << first;
    std::string out = first;
    out += consume(doc.substr(cut));
    ASSERT_EQ(out, kRewritten);
    ASSERT_EQ(carried(), "");
  }
  // Three blocks, the middle one a single byte.
  for (size_t cut = 1; cut + 1 < doc.size(); cut += 7) {
    ModRewrite_reset(lthd);
    std::string out = consume(doc.substr(0, cut));
    out += consume(doc.substr(cut, 1));
    out += consume(doc.substr(cut + 1));
    ASSERT_EQ(out, kRewritten) << cut;
  }
}

TEST_F(Junction, UnfinishedAndOverlongTags) {
  // A document ending inside a tag: the tag stays carried for the plug-in.
  EXPECT_EQ(consume("text <img src=\"/a"), "text ");
  EXPECT_EQ(carried(), "<img src=\"/a");
  // Carried pieces grow until the end arrives.
  EXPECT_EQ(consume(".gif\""), "");
  EXPECT_EQ(consume(">tail"), "<img src=\"/app/a.gif\">tail");
  EXPECT_EQ(carried(), "");

  // A tag too long to buffer at the end of a block passes unchanged.
  ModRewrite_reset(lthd);
  std::string longTag = "<img alt=\"" + std::string(600, 'x') + "\" src=\"/a.gif";
  EXPECT_EQ(consume(longTag), longTag);
  EXPECT_EQ(carried(), "");
  // A carried piece that would grow over the reassembly space is given up.
  ModRewrite_reset(lthd);
  EXPECT_EQ(consume("<img src=\"/a"), "");
  std::string more(520, 'y');
  EXPECT_EQ(consume(more), "<img src=\"/a" + more);
  // A tag whose end arrives but whose whole is over the space: unchanged.
  ModRewrite_reset(lthd);
  EXPECT_EQ(consume("<img src=\"/a"), "");
  std::string rest(505, 'z');
  EXPECT_EQ(consume(rest + "\">x"), "<img src=\"/a" + rest + "\">x");
  // A long tag within one block is rewritten.
  ModRewrite_reset(lthd);
  std::string alt(700, 'q');
  EXPECT_EQ(consume("<img alt=\"" + alt + "\" src=\"/a.gif\">"), "<img alt=\"" + alt + "\" src=\"/app/a.gif\">");

  // Bad arguments are refused.
  char data[8] = "<a>";
  char* out = nullptr;
  unsigned length = 7;
  EXPECT_EQ(rewriteplug_consume(data, 0, "/app", &out, &length, lthd), 1);
  EXPECT_EQ(rewriteplug_consume(nullptr, 3, "/app", &out, &length, lthd), 1);
  EXPECT_EQ(rewriteplug_consume(data, 3, nullptr, &out, &length, lthd), 1);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Junction, TwoByteCharsetsOnly) {
  // A trail byte of 0x3C is not a "<" in a two-byte charset...
  ModRewrite_setContentType("text/html; charset=Shift_JIS", lthd);
  EXPECT_EQ(consume("\x82<img src=/a> <img src=/b>"), "\x82<img src=/a> <img src=/app/b>");
  // ...also when the lead byte ends the previous block.
  ModRewrite_reset(lthd);
  ModRewrite_setContentType("text/html; charset=\"euc-kr\"", lthd);
  EXPECT_EQ(consume("x\x82"), "x\x82");
  EXPECT_EQ(consume("<img src=/a> <img src=/b>"), "<img src=/a> <img src=/app/b>");
  // In single-byte and UTF-8 text every "<" counts.
  for (const char* type : {"text/html; charset=ISO-8859-1", "text/html; charset=utf-8", "text/html"}) {
    ModRewrite_reset(lthd);
    ModRewrite_setContentType(type, lthd);
    EXPECT_EQ(consume("\xe9<a href=/x>"), "\xe9<a href=/app/x>") << type;
    EXPECT_EQ(consume("\xe2\x82\xac<a href=/y>"), "\xe2\x82\xac<a href=/app/y>") << type;
  }
  EXPECT_EQ(ModRewrite_isDoubleByte("text/html;charset=GBK"), 1);
  EXPECT_EQ(ModRewrite_isDoubleByte("text/html; charset=big5"), 1);
  EXPECT_EQ(ModRewrite_isDoubleByte("text/html; charset=gb18030x"), 0);
}

TEST_F(Junction, RulesAddedAndRemoved) {
  EXPECT_EQ(addRule({}), 0);
  EXPECT_EQ(addRule({"SPECIAL"}), 0);
  EXPECT_EQ(removeRule({"nosuchtag"}), 0);
  ASSERT_EQ(addRule({"video", "src", "poster"}), 1);
  EXPECT_EQ(consume("<video src=\"/v.mp4\" poster=\"/p.jpg\">"), "<video src=\"/app/v.mp4\" poster=\"/app/p.jpg\">");
  ASSERT_EQ(removeRule({"video", "poster"}), 1);
  EXPECT_EQ(consume("<video src=\"/v.mp4\" poster=\"/p.jpg\">"), "<video src=\"/app/v.mp4\" poster=\"/p.jpg\">");
  // Adding the attribute again enables its slot.
  ASSERT_EQ(addRule({"VIDEO", "poster"}), 1);
  EXPECT_EQ(consume("<video poster=\"/p.jpg\">"), "<video poster=\"/app/p.jpg\">");
  // A name that matches no slot disables the whole rule.
  ASSERT_EQ(removeRule({"video", "nothing"}), 1);
  EXPECT_EQ(consume("<video src=\"/v.mp4\">"), "<video src=\"/v.mp4\">");
  // Nine attributes: the ninth finds no slot.
  ASSERT_EQ(addRule({"many", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}), 1);
  EXPECT_EQ(consume("<many a8=/x a9=/y>"), "<many a8=/app/x a9=/y>");
}

TEST_F(Junction, PrefixOfReverseRules) {
  struct Case {
    const char* pattern;
    const char* target;
    const char* prefix;
  } cases[] = {
      {"/app/*", "http://backend.example/*", "/app"},    {"/a/b/*", "https://backend.example:8443/*", "/a/b"},
      {"/app/*", "http://backend.example/x/*", nullptr}, {"/app/*", "http://backend.example", nullptr},
      {"/app/*", "backend.example/*", nullptr},          {"/app", "http://backend.example/*", nullptr},
      {"/*", "http://backend.example/*", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.target);
    char* prefix = setprefix(c.pattern, c.target, lthd);
    if (c.prefix) {
      ASSERT_NE(prefix, nullptr);
      EXPECT_STREQ(prefix, c.prefix);
    } else {
      EXPECT_EQ(prefix, nullptr);
    }
    free(prefix);
  }
  // The rule loader keeps the derived prefix with the rule.
  std::vector<std::string> prefixes;
  for (const HTRuleEntry* r = config->rules; r; r = r->next)
    prefixes.push_back(r->junctionPrefix ? r->junctionPrefix : "-");
  EXPECT_EQ(prefixes, (std::vector<std::string>{"/app", "-"}));
}

TEST_F(Junction, RequestStateIsClearedPerRequest) {
  ModRewrite_setPrefix("/app", lthd);
  ModRewrite_setFlag(7, lthd);
  consume("<img src=\"/a");
  EXPECT_STREQ(ModRewrite_getPrefix(lthd), "/app");
  EXPECT_EQ(ModRewrite_getFlag(lthd), 7);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
  EXPECT_EQ(ModRewrite_getPrefix(lthd), nullptr);
  EXPECT_EQ(ModRewrite_getFlag(lthd), 0);
  EXPECT_EQ(carried(), "");
}

}  // namespace
}  // namespace qeltest
