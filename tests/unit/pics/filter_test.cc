// The per-request filter's pieces that need no server: the daily window of
// a rule on a moved clock, the meta-tag scan, which labels cover a URL, the
// label-cache line reader and the bureau query's value encoding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "server/pics/filter.h"
#include "server/pics/label_cache.h"
#include "server/pics/label_lookup.h"
#include "server/pics/pics_stream.h"
#include "tests/unit/pics/pics_fixture.h"

using namespace qeltest;

namespace {

// Seconds since the epoch that movedClock reports. It is set just before the rule is asked, so no
// result depends on the real time.
int64_t g_now = 0;
int64_t movedClock(int32_t* us) {
  if (us) *us = 0;
  return g_now;
}

// 2026-12-27 (a Sunday) at the given time, UTC.
int64_t at(int hour, int minute, int second) {
  // Years count from 1900 and months from 0, so 126 and 11 give December 2026.
  struct tm t = {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 27;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

TEST(PicsFilter, ADailyWindowThroughMidnight) {
  // With TZ at UTC a conversion to local time gives the same hours as at(); tzset makes the C
  // library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  RulePtr rule =
      parseRule(ruleText("qel-sorvel-extensions (active-days \"1111111\" start-time \"22:00:00\" "
                         "end-time \"06:00:00\")"));
  ASSERT_TRUE(rule);
  // Installed only after the assertion above, whose early return would otherwise leave the moved
  // clock to later tests.
  HTTime_setClock(movedClock);
  const struct {
    int h, m, s;
    int applies;
  } cases[] = {{23, 0, 0, 1}, {5, 0, 0, 1}, {12, 0, 0, 0}, {22, 0, 0, 1}, {6, 0, 0, 1}, {21, 59, 59, 0}, {6, 0, 1, 0}};
  // The start is later than the end, so the window wraps: 23:00 and 5:00 lie inside, 12:00
  // outside. Both ends belong to it: 22:00:00 and 6:00:00 apply, 21:59:59 and 6:00:01 do not.
  for (const auto& c : cases) {
    g_now = at(c.h, c.m, c.s);
    EXPECT_EQ(HTPicsRule_appliesNow(rule.get(), nullptr, nullptr), c.applies) << c.h << ":" << c.m << ":" << c.s;
  }
  // A day switched off: not even inside the window (the 27th is a Sunday).
  RulePtr weekdays =
      parseRule(ruleText("qel-sorvel-extensions (active-days \"0111111\" start-time \"22:00:00\" "
                         "end-time \"06:00:00\")"));
  // 23:00 applied with seven ones above, so the first digit, now 0, is the one for Sunday.
  g_now = at(23, 0, 0);
  EXPECT_EQ(HTPicsRule_appliesNow(weekdays.get(), nullptr, nullptr), 0);
  HTTime_setClock(nullptr);
}

TEST(PicsFilter, MetaTagsInTheHeadOnly) {
  RulePtr rule = parseRule(servicesRule("(S.v < 3)"));
  ASSERT_TRUE(rule);
  const std::string l = "(PICS-1.1 \"http://s.example/v1\" l r (v 1))";
  const struct {
    std::string html;
    int labels;
  } cases[] = {
      {"<head><meta http-equiv=\"PICS-Label\" content='" + l + "'></head>", 1},
      {"<head><META HTTP-EQUIV='pics-label' CONTENT = '" + l + "'></head>", 1},
      // The content attribute of another tag before the label's is not read.
      {"<head><meta name=\"d\" content=\"x\"><meta http-equiv=\"PICS-Label\" content='" + l + "'></head>", 1},
      // Double quotes, with the label's own quotes written as entities.
      {"<head><meta http-equiv=\"PICS-Label\" content=\"(PICS-1.1 &quot;http://s.example/v1&quot; l r (v 1))\">", 1},
      {"<head></head><meta http-equiv=\"PICS-Label\" content='" + l + "'>", 0},
      {"<head><meta http-equiv=\"refresh\" content='" + l + "'></head>", 0},
      {"<head><meta http-equiv=\"PICS-Label\" content='" + l + "'><meta http-equiv=\"PICS-Label\" content='" + l + "'>",
       2},
      {"<head><meta http-equiv=\"PICS-Label\" content='(PICS-1.1", 0},
  };
  // The end of the head stops the scan, but a head that is never closed still gives its label. A
  // value cut off before its closing quote gives none.
  for (const auto& c : cases) {
    HTList* found = HTPics_scanMetaFor(rule.get(), c.html.c_str(), nullptr);
    EXPECT_EQ(HTList_length(found), c.labels) << c.html;
    HTPicsLabel_deleteList(found, nullptr);
  }
}

TEST(PicsFilter, LabelsCoverOnlyTheirOwnSite) {
  HTPicsLabel label = {};
  const struct {
    const char* forUrl;
    int generic;
    const char* url;
    int covers;
  } cases[] = {
      {"http://a.example/p", 0, "http://a.example/p", 1},
      {"http://a.example/p", 0, "http://a.example/P", 0},
      {"http://a.example/", 1, "http://a.example/x/y", 1},
      {"http://victim.example", 1, "http://victim.example.evil.test/", 0},
      {"http://a.example:81/", 1, "http://a.example/", 0},
      {"https://a.example/", 1, "http://a.example/", 0},
      {nullptr, 0, "http://a.example/", 1},
      {nullptr, 1, "http://a.example/", 0},
  };
  for (const auto& c : cases) {
    // The label only borrows the literal, so it must not go to HTPicsLabel_delete.
    label.forUrl = const_cast<char*>(c.forUrl);
    label.generic = c.generic;
    EXPECT_EQ(HTPics_labelCovers(&label, c.url), c.covers) << (c.forUrl ? c.forUrl : "-") << " " << c.url;
  }
}

TEST(PicsFilter, LabelCacheLinesAndNames) {
  RulePtr rule = parseRule(servicesRule("(S.v < 3)"));
  const HTPicsBureauEntry* entry = HTPicsRule_bureauByShortName(rule.get(), HTToken_for("S"));
  ASSERT_TRUE(entry);
  HTPicsLabel* label =
      HTPicsCache_lineToLabel("http://a.example/ ex=9 svc= http://s.example/v1 on=3 gn=1 #v 2.505:2.505#w 1:4##x 5:5#",
                              "http://a.example/", 9, 1, 3, entry, nullptr);
  ASSERT_TRUE(label);
  // Ratings stand between # marks. The empty group in ## ends the reading, so v and w count and x
  // 5:5 is left out.
  ASSERT_EQ(HTList_length(label->ratings), 2);
  auto* v = static_cast<HTPicsRating*>(HTList_slot(label->ratings, 0));
  EXPECT_EQ(v->min, 2.505f);
  auto* w = static_cast<HTPicsRating*>(HTList_slot(label->ratings, 1));
  EXPECT_EQ(w->min, 1.0f);
  EXPECT_EQ(w->max, 4.0f);
  EXPECT_EQ(label->generic, 1);
  HTPicsLabel_delete(label, nullptr);
  EXPECT_EQ(HTPicsCache_lineToLabel("no groups", "http://a.example/", 9, 0, 0, entry, nullptr), nullptr);
  // Entries are named under a scheme of their own, one per site and port.
  char* name = HTPicsCache_entryName("http://A.example:8080/some/page?q");
  // The host is lowercased and the port kept, while path and query fall away, so the pages of one
  // site share a name.
  EXPECT_STREQ(name, "x-qel-pics-labels://a.example:8080/");
  free(name);
  EXPECT_EQ(HTPicsCache_entryName("/local/path"), nullptr);
}

TEST(PicsFilter, QueryValuesAreEncoded) {
  // Left bare, & would start another parameter and # would end the query. The byte 0xC3 must be
  // taken as unsigned to give %C3, and 0x01 keeps its leading zero.
  EXPECT_EQ(HTPics_encodeQueryValue("http://h/a b?\"x\"&y=1#f%+\x01\xc3"),
            "http://h/a%20b%3F%22x%22%26y%3D1%23f%25%2B%01%C3");
}

}  // namespace
