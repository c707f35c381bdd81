// The garbage-collection value of a cached object: the formulas of each
// policy, the rules for recent, unused and empty objects, the load
// factor, and how the evaluation callout's value and weight mix in.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <limits>
#include <memory>

#include "server/cache/cache_types.h"
#include "server/cache/device_format.h"
#include "server/cache/gc_value.h"

namespace {

// Checks the garbage-collection value of cached objects at three levels: the full evaluation with
// an explicit clock, the separate formulas, and the forms that take stored records. The first and
// third level install a callout that copies its arguments into one global and answers with the
// value and weight found there. A test therefore has to load that global before it evaluates and
// read it afterwards. The evaluation hands back a class and a value, and both are compared with
// expectations worked out by hand.
constexpr time_t kNow = 1700000000;
constexpr uint32_t kAgo100 = static_cast<uint32_t>(kNow - 100);

// The answer of the test callout, and what it was asked.
struct Answer {
  // The weight of 1 is the same as the one the callout is handed, so a default answer leaves the
  // object's own value in force.
  double value = 0.0, weight = 1.0;
  int usage = -1;
  double expires = 0, sent = 0, access = 0, size = 0, delay = 0;
  unsigned char id[20] = {};
};
// The callout's signature has no context argument, so its answer and the recorded arguments pass
// through this global.
Answer g_answer;

void callout(const char* id, int usage, double expires, double sent, double access, double size, double delay,
             double* value, double* weight) {
  // The outputs must arrive preset to value 0 and weight 1, so a callout that writes neither of
  // them changes nothing.
  EXPECT_EQ(*value, 0.0);
  EXPECT_EQ(*weight, 1.0);
  // The id is 20 raw bytes that may include zeros, so it is copied by length and not as a string.
  memcpy(g_answer.id, id, 20);
  g_answer.usage = usage;
  g_answer.expires = expires;
  g_answer.sent = sent;
  g_answer.access = access;
  g_answer.size = size;
  g_answer.delay = delay;
  *value = g_answer.value;
  *weight = g_answer.weight;
}

struct Row {
  const char* what;
  uint32_t policy;
  uint32_t lastAccess, maxUnused, size, loadDelay;
  bool withCallout;
  double calloutValue, calloutWeight;
  uint8_t cls;
  double value;
};

// Each row runs the whole evaluation once. With the settings below, bandwidth gives 5000 * 0.9 /
// 100 = 45, response time 10000 * 0.5 * 0.9 / 500000 = 0.009, and the blend their mean, 22.5045. A
// callout weight w mixes as (1 - w) * callout value + w * own value: 0.75 * 0.5 + 0.25 * 0.9 =
// 0.6.
TEST(GcValue, PoliciesRulesAndTheCallout) {
  // Lifetime 1000 s; 100 s since the last access gives e = 0.9. A load
  // delay of 10 against a threshold of 20 gives a factor of 0.5.
  const double bandwidth = 5000 * 0.9 / 100, response = 10000 * 0.5 * 0.9 / (5000.0 * 100);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"least recently used", 1, kAgo100, 3600, 5000, 10, false, 0, 0, 2, 0.9},
      {"an access in the future counts 1 second", 1, kNow + 50, 3600, 5000, 10, false, 0, 0, 2, 0.999},
      {"an access in this second counts 1 second", 1, kNow, 3600, 5000, 10, false, 0, 0, 2, 0.999},
      {"unused longer than allowed", 1, kAgo100, 100, 5000, 10, false, 0, 0, 0, 0.0},
      {"a max unused of 0", 2, kAgo100, 0, 5000, 10, false, 0, 0, 0, 0.0},
      {"an empty object", 1, kAgo100, 3600, 0, 10, false, 0, 0, 0, 0.0},
      {"bandwidth", 2, kAgo100, 3600, 5000, 10, false, 0, 0, 2, bandwidth},
      {"response time", 3, kAgo100, 3600, 5000, 10, false, 0, 0, 2, response},
      {"blend", 4, kAgo100, 3600, 5000, 10, false, 0, 0, 2, (bandwidth + response) / 2},
      {"below the minimum size: the age formula", 2, kAgo100, 3600, 500, 10, false, 0, 0, 2, 0.9},
      {"callout weight 1: its value is ignored", 1, kAgo100, 3600, 5000, 10, true, 0.3, 1.0, 2, 0.9},
      {"callout weight above 1 counts as 1", 1, kAgo100, 3600, 5000, 10, true, 0.3, 7.0, 2, 0.9},
      {"callout weight 0: its value alone", 1, kAgo100, 3600, 5000, 10, true, 0.3, 0.0, 2, 0.3},
      {"callout weight 0 outweighs a max unused of 0", 1, kAgo100, 0, 5000, 10, true, 0.3, -1.0, 2, 0.3},
      {"callout weight 0.25", 1, kAgo100, 3600, 5000, 10, true, 0.5, 0.25, 2, 0.75 * 0.5 + 0.25 * 0.9},
      {"callout value above 1 is 1", 1, kAgo100, 3600, 5000, 10, true, 7.0, 0.0, 2, 1.0},
      {"callout value not a number is 0", 1, kAgo100, 3600, 5000, 10, true, nan, 0.0, 2, 0.0},
      {"worthless whatever a weighted callout says", 1, kAgo100, 0, 5000, 10, true, 0.8, 0.5, 0, 0.0},
  };
  auto fs = std::make_unique<HTCFsHandle>();
  fs->gcMaxLifetime = 1000;
  // The row of size 500 lies below this limit and gets the plain age value 0.9 under policy 2,
  // while the rows of size 5000 use the formula of their policy.
  fs->gcMinSize = 1000;
  fs->gcMaxSize = 1000000;
  fs->gcLoadThreshold = 20;
  const unsigned char id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  for (const Row& r : rows) {
    fs->gcPolicy = r.policy;
    fs->gcEvalCallout = r.withCallout ? callout : nullptr;
    // The reset clears what the previous row recorded, so a callout that is not called cannot pass
    // on old arguments.
    g_answer = Answer{};
    g_answer.value = r.calloutValue;
    g_answer.weight = r.calloutWeight;
    // Neither 9 nor -1 is an expected result in any row, so an output left unwritten fails the
    // checks.
    uint8_t cls = 9;
    double value = -1;
    HTCGcEval_SetValueAt(fs.get(), kNow, id, kNow + 60, r.maxUnused, kNow - 500, r.lastAccess, r.size, r.loadDelay, 7,
                         &cls, &value);
    // A value of 0 does not imply class 0: the callout value that is not a number ends as 0 but
    // stays in class 2.
    EXPECT_EQ(cls, r.cls) << r.what;
    EXPECT_NEAR(value, r.value, 1e-9) << r.what;
    // This also covers the worthless row with a callout, so the callout must be asked even when
    // the result will be class 0.
    if (r.withCallout) {
      EXPECT_EQ(memcmp(g_answer.id, id, 20), 0) << r.what;
      EXPECT_EQ(g_answer.usage, 7);
      EXPECT_EQ(g_answer.expires, static_cast<double>(kNow + 60));
      EXPECT_EQ(g_answer.sent, static_cast<double>(kNow - 500));
      EXPECT_EQ(g_answer.access, static_cast<double>(r.lastAccess));
      EXPECT_EQ(g_answer.size, static_cast<double>(r.size));
      EXPECT_EQ(g_answer.delay, static_cast<double>(r.loadDelay));
    }
  }
}

TEST(GcValue, FormulasOnTheirEdges) {
  struct Factor {
    uint32_t delay, threshold;
    double factor;
  };
  // Delay over threshold, held between 0.05 and 1: 0/20 gives 0.05, 10/20 gives 0.5 and 25/20
  // gives 1. A threshold of 0 gives 1 and must not be divided by.
  for (const Factor& f : {Factor{0, 20, 0.05}, Factor{1, 20, 0.05}, Factor{10, 20, 0.5}, Factor{20, 20, 1.0},
                          Factor{25, 20, 1.0}, Factor{5, 0, 1.0}}) {
    double x = -1;
    HTCGcEval_LoadDelayFactor(f.delay, f.threshold, &x);
    EXPECT_DOUBLE_EQ(x, f.factor) << f.delay << "/" << f.threshold;
  }
  double v = -1;
  // A lifetime of 0 gives 0 in both formulas; so does a lifetime that the
  // time since the access reaches.
  HTCGcEval_ResponseTime(kNow, kAgo100, 0, 5000, 1.0, 0.5, &v);
  EXPECT_EQ(v, 0.0);
  HTCGcEval_Bandwidth(kNow, kAgo100, 0, 5000, 1.0, 0.5, &v);
  EXPECT_EQ(v, 0.0);
  HTCGcEval_Bandwidth(kNow, kAgo100, 100, 5000, 1.0, 0.5, &v);
  EXPECT_EQ(v, 0.0);
  // One second more of lifetime makes the value positive. The age factor 1 - 100/101 is only about
  // 0.0099, yet the result is 25, because the last argument, 0.5, takes its place.
  HTCGcEval_Bandwidth(kNow, kAgo100, 101, 5000, 1.0, 0.5, &v);
  EXPECT_DOUBLE_EQ(v, 5000 * 0.5 / 100);
  // An access 10 seconds ahead counts as 1 second old, and the last argument of 0 leaves the age
  // factor alone: 10000 * 0.5 * 0.999 / 5000 = 0.999.
  HTCGcEval_ResponseTime(kNow, kNow + 10, 1000, 5000, 0.5, 0.0, &v);
  EXPECT_DOUBLE_EQ(v, 10000 * 0.5 * (1 - 1.0 / 1000) / 5000);
}

// The record forms read the fields of a file, and of a variant with its
// parent's.
TEST(GcValue, FileAndVariantRecords) {
  auto fs = std::make_unique<HTCFsHandle>();
  fs->gcPolicy = 1;
  fs->gcMaxLifetime = 1000;
  fs->gcEvalCallout = callout;
  g_answer = Answer{};
  g_answer.value = 0.5;
  // With weight 0 the result is exactly the callout's 0.5, however far the clock moves during the
  // test.
  g_answer.weight = 0.0;
  // The record forms take no time argument, so the stored times have to be set relative to the
  // real clock.
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  unsigned char file[HTC_HEADER_SIZE] = {}, variant[HTC_HEADER_SIZE] = {};
  file[0] = HTC_KIND_FILE;
  for (int k = 0; k < 20; ++k) file[4 + k] = static_cast<unsigned char>(k + 1);
  HTCLe_put32(file + 24, now + 60);   // expires
  HTCLe_put32(file + 32, now - 100);  // last access
  HTCLe_put32(file + 36, 3600);       // max unused
  HTCLe_put32(file + 40, now - 500);  // sent time
  HTCLe_put32(file + 44, 5000);       // size
  HTCLe_put16(file + 60, 3);          // usage count
  file[62] = 9;                       // load delay
  variant[0] = HTC_KIND_VARIANT;
  memcpy(variant + 4, file + 4, 20);
  // Access, size and usage count differ from the parent's, so the checks can tell which record
  // each argument came from.
  HTCLe_put32(variant + 24, now - 30);  // last access
  HTCLe_put32(variant + 28, 777);       // size
  HTCLe_put16(variant + 36, 5);         // usage count
  uint8_t cls = 9;
  float value = -1;
  HTCGcEval_File(fs.get(), file, &cls, &value);
  EXPECT_EQ(cls, 2);
  EXPECT_FLOAT_EQ(value, 0.5f);
  EXPECT_EQ(g_answer.usage, 3);
  EXPECT_EQ(g_answer.access, now - 100.0);
  EXPECT_EQ(g_answer.size, 5000.0);
  EXPECT_EQ(g_answer.delay, 9.0);
  EXPECT_EQ(g_answer.expires, now + 60.0);
  // Usage, access and size now come from the variant, while load delay and sent time still come
  // from the file record.
  HTCGcEval_Variant(fs.get(), file, variant, &cls, &value);
  EXPECT_EQ(g_answer.usage, 5);
  EXPECT_EQ(g_answer.access, now - 30.0);
  EXPECT_EQ(g_answer.size, 777.0);
  EXPECT_EQ(g_answer.delay, 9.0);
  EXPECT_EQ(g_answer.sent, now - 500.0);
  // Without the callout the own value counts: under least recently used
  // about 1 - 30 / 1000 for the variant.
  fs->gcEvalCallout = nullptr;
  HTCGcEval_Variant(fs.get(), file, variant, &cls, &value);
  // Each second that passes lowers the value by 0.001, so the tolerance allows for a clock that
  // ticks between the two readings.
  EXPECT_NEAR(value, 0.97f, 0.003f);
  // The variant's own size decides: at 0 it is worthless although its parent still has 5000 bytes.
  HTCLe_put32(variant + 28, 0);
  HTCGcEval_Variant(fs.get(), file, variant, &cls, &value);
  EXPECT_EQ(cls, 0);
  EXPECT_EQ(value, 0.0f);
}

}  // namespace
