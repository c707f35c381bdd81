// Age and expiry of a copy about to be stored or refreshed.
#include <stdint.h>
#include <string.h>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/translate.h"
#include "server/proxy/cache_road/cache_stream.h"

namespace {

// Works out how old a response already is and until when its copy may be used, and writes both
// into the stream. HTCacheExpiry stamps the response time, has HTCacheAge compute the age, takes
// the lifetime from the first source that offers one, and then applies the configured limits. The
// stream's request time and header values must be filled in beforehand. A result of 0 means the
// copy would expire too soon to be worth storing.
constexpr HTTraceComponent kTrace = HT_TRACE_CGI;

const char* dateText(int64_t t, char* buf) { return HTTime_httpDate(t, buf); }

}  // namespace

// Needs responseTime and requestTime to be set. With a request at 998, a response at 1000, a Date
// of 990 and a sent age of 30, the apparent age is 10, the corrected age 30, the delay 2 and the
// final age 32.
void HTCacheAge(HTCacheStream* s, int trace) {
  const HTConfigData* cfg = HTConfig_current(s->l);
  int inputTimeout = cfg ? cfg->inputTimeout : 120;
  // A Date later than the response time gives 0 rather than a negative age.
  int64_t apparent = s->responseTime > s->dateValue ? s->responseTime - s->dateValue : 0;
  s->apparentAge = static_cast<int>(apparent);
  if (trace) HTTRACE(kTrace, "Apparent.... age=%d\n", s->apparentAge);
  // A gap above the input timeout is disbelieved and counts as 0: with 120 seconds, 120 is kept
  // and 121 is dropped. The sent age still applies.
  if (static_cast<uint64_t>(apparent) > static_cast<uint64_t>(static_cast<unsigned>(inputTimeout))) {
    if (trace) HTTRACE(kTrace, "Cache....... I find that hard to believe (max apparent-age=%d).\n", inputTimeout);
    s->apparentAge = 0;
  }
  s->correctedReceivedAge = s->ageValue > s->apparentAge ? s->ageValue : s->apparentAge;
  if (trace) {
    HTTRACE(kTrace, "Remote...... sent age=%d\n", s->ageValue);
    HTTRACE(kTrace, "Corrected... received age=%d\n", s->correctedReceivedAge);
  }
  s->responseDelay = static_cast<int>(s->responseTime - s->requestTime);
  if (trace) HTTRACE(kTrace, "Response.... delay=%d\n", s->responseDelay);
  s->age = s->responseDelay + s->correctedReceivedAge;
  if (trace) HTTRACE(kTrace, "Age......... computed as %d.\n", s->age);
}

int HTCacheExpiry(HTCacheStream* s) {
  LTHD* l = s->l;
  const HTConfigData* cfg = HTConfig_current(l);
  char date[HT_HTTP_DATE_LEN];
  s->responseTime = HTTime_now();
  // Without a Date the response counts as made now, so its apparent age is 0.
  if (s->dateValue == 0) s->dateValue = s->responseTime;
  HTTRACE(kTrace, "Response Time.....  %s\n", dateText(s->responseTime, date));
  HTCacheAge(s, HTTrace_isOn(kTrace));
  const char* url = s->url ? s->url : "";
  // Fills expires in advance, so the chain below treats it like a sent Expires value unless a
  // max-age directive is present.
  if (strncmp(url, "gopher:", 7) == 0) s->expires = s->responseTime + get_default_expiry(url, l);

  // The order sets the precedence: s-maxage, max-age, Expires, then the manager's values, then an
  // estimate. The age is taken off because that time has already passed: 600 seconds at age 32 and
  // time 1000 expire at 1568.
  if (s->sMaxAgeGiven) {
    s->expires = static_cast<int64_t>(s->sMaxAgeValue) - s->age + s->responseTime;
    HTTRACE(kTrace, "Expires..... (from s-maxage directive) %s\n", dateText(s->expires, date));
  } else if (s->maxAgeGiven) {
    s->expires = static_cast<int64_t>(s->maxAgeValue) - s->age + s->responseTime;
    HTTRACE(kTrace, "Expires..... (from max-age directive) %s\n", dateText(s->expires, date));
  } else if (s->expires) {
    HTTRACE(kTrace, "Expires..... %s (from Expires: header)\n", dateText(s->expires, date));
  } else if (s->managerTimeoutGiven) {
    s->expires = s->managerTimeout + s->responseTime;
  } else if (s->externalManager) {
    s->expires = get_extcache_max_expiry(s->externalManager, l) + s->responseTime;
  } else {
    HTTRACE(kTrace, "No expires.. given by remote\n");
    // A refresh that brings no Last-Modified falls back on the date of the old copy, so the
    // estimate below remains possible.
    if (s->lastModified == 0 && s->revalidationDate) {
      s->lastModified = s->revalidationDate;
      HTTRACE(kTrace, "Cache: L-M.. not given by remote, using old L-M: %s\n", dateText(s->lastModified, date));
    }
    double factor = -1;
    if (s->lastModified) {
      factor = get_lm_factor(url, l);
    } else {
      HTTRACE(kTrace, "No.......... last-modified; no point in getting an LM factor.\n");
    }
    int64_t lifetime;
    // A factor of 0 or less, including the initial -1, selects the default expiry. With a factor
    // of 0.1, a document changed 1000 seconds ago lives for 100.
    if (factor > 0) {
      lifetime = static_cast<int64_t>(static_cast<double>(s->responseTime - s->lastModified) * factor);
      HTTRACE(kTrace, "Modified.... %s ago; L-M factor is %f.\n", dateText(s->lastModified, date), factor);
      HTTRACE(kTrace, "Lifetime.... [LM approximation] %lld\n", static_cast<long long>(lifetime));
    } else {
      lifetime = get_default_expiry(url, l);
      HTTRACE(kTrace, "Lifetime.... [default expiry] %lld\n", static_cast<long long>(lifetime));
    }
    s->expires = s->responseTime + lifetime;
    HTTRACE(kTrace, "Approx...... expires %s\n", dateText(s->expires, date));
  }

  // Copies with an external manager skip the maximum, the forced expiry and the margin.
  if (!s->externalManager) {
    int maxExpiry = get_max_expiry(url, l);
    // A maximum of 0 sets no limit.
    if (maxExpiry != 0 && s->expires > s->responseTime + maxExpiry) {
      HTTRACE(kTrace, "Lifetime.... longer than max (%d > %d) - now expires at %d.\n",
              static_cast<int>(s->expires - s->responseTime), maxExpiry, static_cast<int>(s->responseTime + maxExpiry));
      s->expires = s->responseTime + maxExpiry;
    } else {
      HTTRACE(kTrace, "Lifetime.... under max (%d <= %d)\n", static_cast<int>(s->expires - s->responseTime), maxExpiry);
    }
    int forced = get_forced_expiry(url, l);
    if (forced != 0) {
      // The forced expiry only lengthens a lifetime. It comes after the maximum and so can exceed
      // it: a maximum of 3600 with a forced 7200 gives 7200.
      if (s->responseTime + forced > s->expires) {
        s->expires = s->responseTime + forced;
        HTTRACE(kTrace, "Expires..... (forced by administrator) %s", dateText(s->expires, date));
      } else {
        HTTRACE(kTrace, "Expires..... forced by admin too low (%d < %d)!\n", forced,
                static_cast<int>(s->expires - s->responseTime));
      }
    } else {
      HTTRACE(kTrace, "Expires..... not forced by administrator.\n");
    }
    int margin = cfg ? cfg->cacheTimeMargin : 120;
    // A lifetime equal to the margin is still stored. On the early return, expires and the age
    // fields have already been changed.
    if (s->expires - s->responseTime < margin) {
      HTTRACE(kTrace, "Not worth... caching, would expire too soon (%d seconds).\n",
              static_cast<int>(s->expires - s->responseTime));
      return 0;
    }
  }
  // Done last so that this substitute date cannot feed the Last-Modified estimate above.
  if (s->lastModified == 0) {
    s->lastModified = s->responseTime;
    HTTRACE(kTrace, "Using....... current time as Last-Modified.\n");
  }
  return 1;
}
