// Rating labels: reading PICS-1.1 label lists for a rule and writing labels
// back.
#include <gtest/gtest.h>

#include <string>

#include "corvlib/list.h"
#include "server/utils/time_parsers.h"
#include "tests/unit/pics/pics_fixture.h"

namespace {

using qeltest::Labels;
using qeltest::parseRule;

// A copy of one rating. It owns its text, so it stays valid after the label list is freed.
struct Rated {
  std::string category;
  float min, max;
};

// Copies the ratings in list order. HTList_nextObject moves the local cursor and leaves
// label->ratings as it was.
std::vector<Rated> ratings(const HTPicsLabel* label) {
  std::vector<Rated> out;
  HTList* cur = label->ratings;
  while (void* o = HTList_nextObject(&cur)) {
    auto* r = static_cast<HTPicsRating*>(o);
    out.push_back({r->categoryText, r->min, r->max});
  }
  return out;
}

class PicsLabels : public testing::Test {
 protected:
  // An empty pass expression adds no filter, so the rule only makes the services S, T and U known.
  // Each test gets a fixture, and so a rule, of its own.
  qeltest::RulePtr rule = parseRule(qeltest::servicesRule(""));
  // Tokens are interned, so a label's service can be compared with these directly.
  HTToken S = HTToken_for("S"), T = HTToken_for("T");
};

TEST_F(PicsLabels, ListsOfTwoServicesGiveLabelsInDocumentOrder) {
  Labels labels(rule.get(),
                "(PICS-1.1 \"http://s.example/v1\" labels on \"1994.11.05T08:15-0500\" ratings (v 1:3 wvq 2.5 x) "
                "\"http://nobody.example/\" l r (v 1) "
                "\"http://t.example/v1\" l r (a -2 bzq 1e1))");
  std::vector<HTPicsLabel*> all = labels.all();
  // An assertion rather than an expectation, because the indexing below would run past a shorter
  // vector.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->service, S);
  EXPECT_EQ(all[1]->service, nullptr);  // a service the rule does not know
  EXPECT_EQ(all[2]->service, T);
  std::vector<Rated> r = ratings(all[0]);
  // A range such as 1:3 fills min and max separately; the single number 2.5 goes into both.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].category, "v");
  EXPECT_EQ(r[0].min, 1.0f);
  EXPECT_EQ(r[0].max, 3.0f);
  EXPECT_EQ(r[1].min, 2.5f);
  EXPECT_EQ(r[1].max, 2.5f);
  EXPECT_EQ(r[2].min, 0.0f);  // no value: both stay 0
  EXPECT_EQ(r[2].max, 0.0f);
  r = ratings(all[2]);
  EXPECT_EQ(r[0].min, -2.0f);
  // Exponents are read too: 1e1 is 10.
  EXPECT_EQ(r[1].min, 10.0f);
  // The "on" date of the first label is not an expiry date, and without one a label never goes
  // stale.
  EXPECT_EQ(all[0]->expires, HT_PICS_NEVER_EXPIRES);
  EXPECT_EQ(all[0]->forUrl, nullptr);
  EXPECT_EQ(all[0]->generic, 0);
  // Categories from outside are compared with the rule's tokens and are
  // not interned unless somebody names them.
  EXPECT_EQ(HTToken_find("wvq"), nullptr);
  // HTToken_find only looks a word up, where HTToken_for would intern it and defeat the check. The
  // words are odd ones because a common category such as v may already be interned by another test
  // in the process.
  EXPECT_EQ(HTToken_find("bzq"), nullptr);
}

TEST_F(PicsLabels, OptionsOfTheServiceApplyUnlessTheLabelGivesItsOwn) {
  Labels labels(rule.get(),
                "(PICS-1.1 \"http://s.example/v1\" for \"http://a.example/x/../y\" gen true "
                "exp \"Sun, 06 Nov 1994 08:49:37 GMT\" "
                "l r (v 1) "
                "l for \"http://b.example/p/./q/../r\" generic false until \"junk\" md5 \"abc\" "
                "  at \"1994.11.05T08:15-0500\" full (signature (x \"y\")) r (v 2) "
                "l gen TRUE r (v 3))");
  std::vector<HTPicsLabel*> all = labels.all();
  ASSERT_EQ(all.size(), 3u);
  // The service's "for" is taken as it stands, a label's own is simplified.
  EXPECT_STREQ(all[0]->forUrl, "http://a.example/x/../y");
  EXPECT_EQ(all[0]->generic, 1);
  EXPECT_EQ(all[0]->expires, parse_http_time("Sun, 06 Nov 1994 08:49:37 GMT"));
  // The path /p/./q/../r loses its dot segment, and q/.. cancels out, which leaves /p/r.
  EXPECT_STREQ(all[1]->forUrl, "http://b.example/p/r");
  EXPECT_EQ(all[1]->generic, 0);
  // The unreadable date still replaces the service's one: the result is 0, not the 1994 time that
  // the first label inherits.
  EXPECT_EQ(all[1]->expires, 0);  // a date that does not read: stale from the start
  // The options before this rating, the nested parentheses after "full" included, are stepped over
  // without losing the ratings that follow.
  EXPECT_EQ(ratings(all[1])[0].min, 2.0f);
  EXPECT_STREQ(all[2]->forUrl, "http://a.example/x/../y");
  EXPECT_EQ(all[2]->generic, 1);
  // Dates in PICS-1.1's own form, with the zone's offset.
  const struct {
    const char* date;
    int64_t expires;
  } dates[] = {
      {"1994.11.06T08:49-0000", 784111740}, {"1994.11.06T03:49-0500", 784111740},
      {"1994.11.06T10:19+0130", 784111740}, {"1994.11.06T08:49", 0},
      {"1994.13.06T08:49-0000", 0},
  };
  // 784111740 is 08:49:00 UTC. The offset is taken away from the local time: 03:49 at -0500
  // becomes 08:49, and so does 10:19 at +0130. A date without a zone or with month 13 gives 0.
  for (const auto& d : dates) {
    Labels dated(rule.get(), std::string("(PICS-1.1 \"http://s.example/v1\" l exp \"") + d.date + "\" r (v 1))");
    ASSERT_EQ(dated.all().size(), 1u) << d.date;
    EXPECT_EQ(dated.all()[0]->expires, d.expires) << d.date;
  }
}

TEST_F(PicsLabels, TextsThatAreNoLabelListGiveNone) {
  // Besides plain junk these are another version number, brackets and a quote left open, a service
  // without labels, and a bracket where the label's options or ratings should start.
  for (const char* text : {"", "garbage", "(PICS-1.0 \"http://s.example/v1\" l r (v 1))", "(((((", "\"",
                           "(PICS-1.1 \"http://s.example/v1\")", "(PICS-1.1 \"http://s.example/v1\" l (r (v 1)))"}) {
    Labels labels(rule.get(), text);
    EXPECT_EQ(labels.all().size(), 0u) << text;
  }
  // Without a rule every label is of no known service.
  Labels none(nullptr, "(PICS-1.1 \"http://s.example/v1\" l r (v 1))");
  // The text is still read in full; only the match of its service to a short name needs the rule.
  ASSERT_EQ(none.all().size(), 1u);
  EXPECT_EQ(none.all()[0]->service, nullptr);
}

TEST_F(PicsLabels, LabelsAreWrittenBackAsTheyWereRead) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"(PICS-1.1 \"http://s.example/v1\" l r (v 1:3))", "(PICS-1.1 \"http://s.example/v1\" l r (v 1:3 ))"},
      {"(PICS-1.1 \"http://s.example/v1\" labels ratings (v 2.5 w 0))",
       "(PICS-1.1 \"http://s.example/v1\" l r (v 2.500 w 0 ))"},
      {"(PICS-1.1 \"http://s.example/v1\" l for \"http://a.example/\" generic true r (v -1.25:7))",
       "(PICS-1.1 \"http://s.example/v1\" l for \"http://a.example/\" gen true r (v -1.250:7 ))"},
      {"(PICS-1.1 \"http://s.example/v1\" gen true for \"http://a.example/d/\" l r (v 4))",
       "(PICS-1.1 \"http://s.example/v1\" l for \"http://a.example/d/\" gen true r (v 4 ))"},
      {"(PICS-1.1 \"http://s.example/v1\" l r (v 3:3))", "(PICS-1.1 \"http://s.example/v1\" l r (v 3 ))"},
      // Nothing is written for a label of no known service or without ratings.
      {"(PICS-1.1 \"http://nobody.example/\" l r (v 1))", ""},
      {"(PICS-1.1 \"http://s.example/v1\" l r ())", ""},
  };
  // Output has one form whatever the input used: short keywords, a blank after each rating, one
  // number when both bounds are equal, and three decimals only for fractions, so 2.5 becomes 2.500
  // and 0 stays 0.
  for (const auto& c : cases) {
    Labels labels(rule.get(), c.text);
    // Holds for the last two cases as well: their labels are read, so the empty result comes from
    // the writer.
    ASSERT_EQ(labels.all().size(), 1u) << c.text;
    EXPECT_EQ(HTPicsLabel_formatFor(rule.get(), labels.all()[0], 0), c.written) << c.text;
  }
  Labels one(rule.get(), cases[0].text);
  // With 1 as the last argument the list becomes a whole header line, name and line end included.
  EXPECT_EQ(HTPicsLabel_formatFor(rule.get(), one.all()[0], 1),
            std::string("PICS-Label: ") + cases[0].written + "\r\n");
  EXPECT_EQ(HTPicsLabel_formatFor(nullptr, one.all()[0], 1), "");
  // A label whose texts cannot stand in a header is not written.
  Labels quoted(rule.get(), "(PICS-1.1 \"http://s.example/v1\" l for \"http://a.example/\r\nX: y\" r (v 1))");
  ASSERT_EQ(quoted.all().size(), 1u);
  // The line break inside the URL would end the header early and turn "X: y" into a header of its
  // own.
  EXPECT_EQ(HTPicsLabel_formatFor(rule.get(), quoted.all()[0], 1), "");
}

TEST_F(PicsLabels, RecordsMadeByHandOwnTheirRatings) {
  HTPicsLabel* label = HTPicsLabel_new(S, nullptr);
  EXPECT_EQ(label->expires, HT_PICS_NEVER_EXPIRES);
  EXPECT_EQ(label->obtained, 0);
  // Given a label, the new rating joins its list and is freed with it, so r must not be used after
  // the delete below.
  HTPicsRating* r = HTPicsLabel_newRating(HTToken_for("v"), label, nullptr);
  EXPECT_EQ(r->min, 0.0f);
  r->max = 2;
  EXPECT_EQ(HTPicsLabel_formatFor(rule.get(), label, 0), "(PICS-1.1 \"http://s.example/v1\" l r (v 0:2 ))");
  HTPicsRating* loose = HTPicsLabel_newRating(HTToken_for("w"), nullptr, nullptr);
  EXPECT_EQ(HTList_length(label->ratings), 1);
  // A rating made without a label is in no list, so the caller frees it, the text first because
  // only the record points to it.
  free(loose->categoryText);
  free(loose);
  HTPicsLabel_delete(label, nullptr);
  HTPicsLabel_delete(nullptr, nullptr);
  // Registers the two types before their tokens are asked for.
  HTPicsLabel_initTypes();
  EXPECT_STREQ(HTToken_text(HTPicsLabel_typeLabels()), "application/pics-labels");
  EXPECT_STREQ(HTToken_text(HTPicsLabel_typeLabel()), "application/pics-label");
}

}  // namespace
