// Rule evaluation: a rule against a URL and the labels known for it.
#include "server/pics/evaluate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "tests/unit/pics/pics_fixture.h"

namespace {

using qeltest::Labels;
using qeltest::parseRule;
using qeltest::servicesRule;

constexpr int P = HT_PICS_PASS, F = HT_PICS_FAIL, N = HT_PICS_NEED_MORE_INFO;

class PicsEvaluate : public testing::Test {
 protected:
  void SetUp() override {
    HTSRegisterDaemon();
    lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
  }

  // The result of the rule on the URL and labels, and the short names of
  // the services it found no labels of (newest first).
  int evaluate(const HTPicsRule* rule, const std::string& labelText, const std::string& url = "http://a.example/",
               std::vector<std::string>* needed = nullptr, int missingIsNoCategory = 0, int method = 1) {
    Labels labels(rule, labelText);
    HTList* services = nullptr;
    int r = HTPics_evaluate(rule, labels.list(), url.c_str(), &services, lthd, 1, missingIsNoCategory, method);
    if (needed) needed->clear();
    HTList* cur = services;
    while (void* o = HTList_nextObject(&cur)) {
      if (needed) needed->push_back(HTToken_text(static_cast<HTToken>(o)));
    }
    HTList_delete(services);
    return r;
  }

  LTHD* lthd = nullptr;
};

// S: unknown categories pass; T: they fail; U: no labels come for it here.
const char kLabels[] = "(PICS-1.1 \"http://s.example/v1\" l r (a 1 z 0 r 1:4) \"http://t.example/v1\" l r (a 2))";

TEST_F(PicsEvaluate, ClausesCombineAsTheTruthTablesSay) {
  const struct {
    const char* pass;
    const char* block;
    int expected;
    const char* needed;  // short names joined
  } cases[] = {
      {"(S.a = 1)", "", P, ""},
      {"(S.a = 2)", "", F, ""},
      {"(U.a = 1)", "", N, "U"},
      {"(S.z in 1 2)", "", F, ""},
      {"(S.z notin 1 2)", "", P, ""},
      {"(S.z != 0)", "", F, ""},
      {"(S.r < 2)", "", P, ""},  // the minimum of the range 1:4 lies in it
      {"(S.r > 3)", "", P, ""},  // and so does its maximum
      {"(S.r ir 2-3)", "", F, ""},
      {"(S.nothing = 1)", "", P, ""},  // no category: S lets it pass
      {"(T.nothing = 1)", "", F, ""},  // T does not
      {"(X.a = 1)", "", N, "X"},       // a service the rule does not know
      // OR: the first PASS decides; a NEED MORE INFO stays unless one passes.
      {"(S.a = 2 or U.a = 1)", "", N, "U"},
      {"(U.a = 1 or S.a = 1)", "", P, "U"},
      {"(S.a = 2 or T.a = 1)", "", F, ""},
      // AND: the first FAIL decides at once, later clauses are not tried.
      {"(S.a = 2 and U.a = 1)", "", F, ""},
      {"(S.a = 1 and U.a = 1 and U.b = 1)", "", N, "U U"},
      {"(S.a = 1 and T.a = 2)", "", P, ""},
      // Block expressions are inverted; NEED MORE INFO stays.
      {"", "(S.a = 1)", F, ""},
      {"", "(S.a = 2)", P, ""},
      {"", "(U.a = 1)", N, "U"},
      {"(S.a = 1)", "(T.a = 2)", F, ""},
      {"Unless-Prohibited", "", P, ""},
  };
  for (const auto& c : cases) {
    std::string pass = std::string(c.pass) == "Unless-Prohibited" ? "" : c.pass;
    std::string text = servicesRule(pass, c.block);
    if (pass.empty() && std::string(c.pass) == "Unless-Prohibited") {
      text = qeltest::ruleText("filter (pass '\"Unless-Prohibited\"')");
    }
    qeltest::RulePtr rule = parseRule(text);
    ASSERT_TRUE(rule) << c.pass << c.block;
    std::vector<std::string> needed;
    EXPECT_EQ(evaluate(rule.get(), kLabels, "http://a.example/", &needed), c.expected) << c.pass << c.block;
    std::string joined;
    for (const std::string& n : needed) joined += (joined.empty() ? "" : " ") + n;
    EXPECT_EQ(joined, c.needed) << c.pass << c.block;
  }
}

TEST_F(PicsEvaluate, MissingLabelsCountAsMissingCategoriesWhenAsked) {
  // No labels at all: S passes, T fails, a service the rule does not know fails.
  const struct {
    const char* pass;
    int first, missing;
  } cases[] = {
      {"(S.a = 1)", N, P},
      {"(T.a = 1)", N, F},
      {"(X.a = 1)", N, F},
  };
  for (const auto& c : cases) {
    qeltest::RulePtr rule = parseRule(servicesRule(c.pass));
    EXPECT_EQ(evaluate(rule.get(), ""), c.first) << c.pass;
    EXPECT_EQ(evaluate(rule.get(), "", "http://a.example/", nullptr, 1), c.missing) << c.pass;
  }
}

TEST_F(PicsEvaluate, StaleLabelsCountOnlyUnderUseExpired) {
  const std::string stale = "(PICS-1.1 \"http://s.example/v1\" exp \"Sun, 06 Nov 1994 08:49:37 GMT\" l r (a 1))";
  const std::string fresh = "(PICS-1.1 \"http://s.example/v1\" exp \"Fri, 01 Jan 2100 00:00:00 GMT\" l r (a 1))";
  qeltest::RulePtr strict = parseRule(servicesRule("(S.a = 1)"));
  qeltest::RulePtr lenient = parseRule(servicesRule("(S.a = 1)", "", "qel-sorvel-extensions (useexpired \"on\")"));
  EXPECT_EQ(evaluate(strict.get(), stale), F);  // even a label that satisfies the clause
  EXPECT_EQ(evaluate(strict.get(), fresh), P);
  EXPECT_EQ(evaluate(lenient.get(), stale), P);
  qeltest::RulePtr range = parseRule(servicesRule("(S.a < 5)"));
  EXPECT_EQ(evaluate(range.get(), stale), F);
}

TEST_F(PicsEvaluate, TheFirstLabelThatGivesTheCategoryDecides) {
  qeltest::RulePtr rule = parseRule(servicesRule("(S.a = 1)"));
  const std::string one = "\"http://s.example/v1\" l r (a 1)";
  const std::string three = "\"http://s.example/v1\" l r (a 3)";
  const std::string other = "\"http://s.example/v1\" l r (b 3)";
  EXPECT_EQ(evaluate(rule.get(), "(PICS-1.1 " + one + " " + three + ")"), P);
  EXPECT_EQ(evaluate(rule.get(), "(PICS-1.1 " + three + " " + one + ")"), F);
  EXPECT_EQ(evaluate(rule.get(), "(PICS-1.1 " + other + " " + one + ")"), P);
  // Without the category in any label the service's default value stands in.
  qeltest::RulePtr byDefault = parseRule(qeltest::ruleText(
      "serviceinfo (name \"http://s.example/v1\" shortname \"S\" default-value \"1\") filter (pass \"(S.a = 1)\")"));
  EXPECT_EQ(evaluate(byDefault.get(), "(PICS-1.1 " + other + ")"), P);
  EXPECT_EQ(evaluate(byDefault.get(), "(PICS-1.1 " + three + " " + other + ")"), F);
  EXPECT_EQ(evaluate(byDefault.get(), ""), N);  // a default needs a label of the service
}

TEST_F(PicsEvaluate, UrlListsAndLocalFilesComeBeforeTheFilter) {
  qeltest::RulePtr rule = parseRule(
      servicesRule("(S.a = 9)", "",
                   "failURL (\"http://bad.example/\") passURL (\"http://good.example/\" \"http://bad.example/but/\") "
                   "qel-sorvel-extensions (filterlocal \"off\")"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(evaluate(rule.get(), kLabels, "http://bad.example/but/x"), F);  // failURL first
  EXPECT_EQ(evaluate(rule.get(), kLabels, "http://good.example/page"), P);
  EXPECT_EQ(evaluate(rule.get(), kLabels, "http://other.example/"), F);
  EXPECT_EQ(evaluate(rule.get(), kLabels, "/local/file.html"), P);
  Labels labels(rule.get(), kLabels);
  EXPECT_EQ(HTPics_evaluate(rule.get(), labels.list(), "http://good.example/", nullptr, lthd, 0, 0, 1), F);
  // A rule that filters local files looks at them too; one without a filter passes.
  qeltest::RulePtr local = parseRule(servicesRule("(S.a = 9)"));
  EXPECT_EQ(evaluate(local.get(), kLabels, "/local/file.html"), F);
  qeltest::RulePtr open = parseRule(qeltest::ruleText("failURL (\"http://bad.example/\")"));
  EXPECT_EQ(evaluate(open.get(), "", "http://fine.example/"), P);
  EXPECT_EQ(evaluate(open.get(), "", "http://bad.example/x"), F);
}

TEST_F(PicsEvaluate, ConnectTargetsAreRatedAsTheirSiteOnEveryPort) {
  qeltest::RulePtr rule = parseRule(qeltest::ruleText("failURL (\"http://blocked.example/\")"));
  const int kConnect = HT_PICS_METHOD_CONNECT;
  for (const char* target :
       {"blocked.example:443", "blocked.example:8443", "blocked.example:4430", "blocked.example:80"}) {
    EXPECT_EQ(evaluate(rule.get(), "", target, nullptr, 0, kConnect), F) << target;
  }
  EXPECT_EQ(evaluate(rule.get(), "", "fine.example:443", nullptr, 0, kConnect), P);
  const struct {
    const char* target;
    const char* url;
  } urls[] = {
      {"a.example:443", "http://a.example/"},
      {"a.example:8443", "http://a.example/"},
      {"a.example", "http://a.example/"},
      {"[::1]:443", "http://[::1]/"},
      {"a.example:", nullptr},
      {"a.example:44x", nullptr},
      {":443", nullptr},
      {"a.example/x:443", nullptr},
      {"", nullptr},
  };
  for (const auto& u : urls) {
    const char* got = HTPics_connectUrl(u.target, lthd);
    EXPECT_STREQ(got, u.url) << u.target;
  }
}

TEST_F(PicsEvaluate, RangesTestTheirBounds) {
  HTPicsClause* c = HTPicsRangeClause_new(nullptr, nullptr);
  c->range.min = 1;
  c->range.max = 3;
  const struct {
    int minOpen, maxOpen, inclusive;
    float x;
    int in;
  } cases[] = {
      {0, 0, 1, 1, 1},   {0, 0, 1, 3, 1},   {0, 0, 0, 1, 0},  {0, 0, 0, 2, 1}, {0, 0, 0, 3, 0},
      {0, 1, 1, 1, 1},   {0, 1, 0, 1, 0},   {0, 1, 0, 99, 1}, {1, 0, 1, 3, 1}, {1, 0, 0, 3, 0},
      {1, 0, 0, -99, 1}, {1, 1, 0, -99, 1}, {1, 1, 1, 99, 1}, {0, 0, 1, 4, 0},
  };
  for (const auto& k : cases) {
    c->range.minOpen = k.minOpen;
    c->range.maxOpen = k.maxOpen;
    c->range.inclusive = k.inclusive;
    EXPECT_EQ(HTPicsRange_contains(c, k.x), k.in) << k.minOpen << k.maxOpen << k.inclusive << " " << k.x;
  }
  HTPicsClause_delete(c);
  EXPECT_EQ(HTPics_invertResult(P, 1), F);
  EXPECT_EQ(HTPics_invertResult(F, 1), P);
  EXPECT_EQ(HTPics_invertResult(N, 1), N);
  EXPECT_EQ(HTPics_invertResult(F, 0), F);
  EXPECT_STREQ(HTPicsLabel_statusName(HT_PICS_NO_CATEGORY), "NO-CATEGORY");
  EXPECT_STREQ(HTPics_resultName(N), "???");
  // Empty combined clauses: OR fails, AND passes.
  qeltest::RulePtr rule = parseRule("(PicsRule-1.0 ())");
  HTPicsClause* any = HTPicsCombineClause_new();
  any->combined.op = HT_PICS_OR;
  HTPicsClause* all = HTPicsCombineClause_new();
  EXPECT_EQ(HTEvalRule(rule.get(), any, nullptr, "", nullptr, lthd, 0), F);
  EXPECT_EQ(HTEvalRule(rule.get(), all, nullptr, "", nullptr, lthd, 0), P);
  HTPicsClause_delete(any);
  HTPicsClause_delete(all);
}

}  // namespace
