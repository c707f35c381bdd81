// The garbage-collection value of cached files and variants.
#include "server/cache/gc_value.h"

#include "server/cache/cache_types.h"
#include "server/cache/device_format.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_hooks.h"

namespace {

namespace rec = htcrec;

// Seconds since the last access: at least 1, also for an access in the
// future or in the current second.
double sinceAccess(time_t now, uint32_t lastAccess) {
  // Both times are widened to signed 64 bits before the subtraction, so an access later than now
  // gives a negative difference, raised to 1 below, instead of wrapping to a huge age. The floor
  // also keeps t usable as a divisor.
  int64_t t = static_cast<int64_t>(now) - static_cast<int64_t>(lastAccess);
  return t >= 1 ? static_cast<double>(t) : 1.0;
}

// Falls in a straight line from 1 at age 0 to 0 at the lifetime and stays there: t = 900 with a
// lifetime of 3600 gives 0.75.
double expireFactor(double t, uint32_t lifetime) {
  if (lifetime == 0) return 0.0;
  double e = 1.0 - t / static_cast<double>(lifetime);
  return e > 0.0 ? e : 0.0;
}

float asFloat(double v) { return static_cast<float>(v); }

}  // namespace

// Scales the load delay to at most 1: with a threshold of 10, delays 0 and 1 both give 0.1, 5
// gives 0.5, and 10 or more gives 1. A threshold of 0 is caught by the first test, so no branch
// divides by zero.
void HTCGcEval_LoadDelayFactor(uint32_t loadDelay, uint32_t threshold, double* factor) {
  if (loadDelay >= threshold) {
    *factor = 1.0;
  } else if (loadDelay < 2) {
    *factor = 1.0 / static_cast<double>(threshold);
  } else {
    *factor = static_cast<double>(loadDelay) / static_cast<double>(threshold);
  }
}

// Favours small, recently used objects that were slow to load: size 3000, t = 900, lifetime 3600
// and load factor 1 give 10000 * 0.75 / 2700000, about 0.0028.
void HTCGcEval_ResponseTime(time_t now, uint32_t lastAccess, uint32_t lifetime, uint32_t size, double loadFactor,
                            double, double* value) {
  double t = sinceAccess(now, lastAccess);
  if (lifetime == 0 || size == 0) {
    *value = 0.0;
    return;
  }
  *value = 10000.0 * loadFactor * expireFactor(t, lifetime) / (static_cast<double>(size) * t);
}

// Here the value grows with size, the reverse of the response-time value: size 3000, t = 900 and
// an expire factor of 0.75 give 2.5.
void HTCGcEval_Bandwidth(time_t now, uint32_t lastAccess, uint32_t lifetime, uint32_t size, double, double expireFactor,
                         double* value) {
  double t = sinceAccess(now, lastAccess);
  *value = t < static_cast<double>(lifetime) && size > 0 ? static_cast<double>(size) * expireFactor / t : 0.0;
}

// A callout weight between 0 and 1 blends the two values: callout value 0.2, weight 0.25 and
// policy value 0.8 give 0.75 * 0.2 + 0.25 * 0.8 = 0.35.
void HTCGcEval_SetValueAt(HTCFsHandle* fs, time_t now, const unsigned char* fileId, uint32_t expires,
                          uint32_t maxLifetime, uint32_t lastChecked, uint32_t lastAccess, uint32_t fileSize,
                          uint32_t loadDelay, uint16_t usageCount, uint8_t* fileClass, double* value) {
  // The callout's own word first: with a weight of 0 or below it decides
  // alone.
  HTCGcEvalCallout callout = fs->gcEvalCallout;
  // With these defaults, a callout that sets neither output leaves the policy value unchanged.
  double calloutValue = 0.0, weight = 1.0;
  if (callout) {
    // The id, usage count, expiry and last check affect the value only through this call.
    callout(reinterpret_cast<const char*>(fileId), usageCount, static_cast<double>(expires),
            static_cast<double>(lastChecked), static_cast<double>(lastAccess), static_cast<double>(fileSize),
            static_cast<double>(loadDelay), &calloutValue, &weight);
    if (weight > 1.0) weight = 1.0;
    if (!(calloutValue >= 0.0)) calloutValue = 0.0;  // below 0, or not a number
    if (calloutValue > 1.0) calloutValue = 1.0;
    // The negated test also catches a weight that is not a number. This return precedes the
    // lifetime test, so the callout can keep an object that is past its maximum lifetime.
    if (!(weight > 0.0)) {
      *fileClass = HTC_GC_CLASS_VALUED;
      *value = calloutValue;
      HTC_TRACE(HTC_TRACE_GCEVAL, "  HTCGcEval_SetValue: callout value %f alone\n", calloutValue);
      return;
    }
  }
  const double t = sinceAccess(now, lastAccess);
  // A positive callout weight cannot rescue an object here. Since t is at least 1, a maximum
  // lifetime of 0 always ends in this branch, and the collector selects value 0 even once its
  // target is met.
  if (t >= static_cast<double>(maxLifetime) || fileSize == 0) {
    *fileClass = HTC_GC_CLASS_WORTHLESS;
    *value = 0.0;
    return;
  }
  // The decay runs over the instance's lifetime limit, not the object's own, which serves only for
  // the cut-off above. A limit of 0 makes the policy value 0 under every policy.
  const uint32_t L = fs->gcMaxLifetime;
  const double e = expireFactor(t, L);
  double v = e;
  // These objects keep the plain expire factor, whatever the policy.
  const bool age = fs->gcPolicy == 1 || fileSize < fs->gcMinSize || (fileSize < fs->gcMaxSize && lastAccess == 0);
  if (!age) {
    double load = 1.0, bandwidth = 0.0, response = 0.0;
    HTCGcEval_LoadDelayFactor(loadDelay, fs->gcLoadThreshold, &load);
    HTCGcEval_Bandwidth(now, lastAccess, L, fileSize, load, e, &bandwidth);
    HTCGcEval_ResponseTime(now, lastAccess, L, fileSize, load, e, &response);
    switch (fs->gcPolicy) {
      case 2: v = bandwidth; break;
      case 3: v = response; break;
      case 4: v = (bandwidth + response) / 2.0; break;
      default: break;  // the collector values under policies 1 to 4 only
    }
  }
  *fileClass = HTC_GC_CLASS_VALUED;
  *value = callout && weight != 1.0 ? (1.0 - weight) * calloutValue + weight * v : v;
  HTC_TRACE(HTC_TRACE_GCEVAL, "  HTCGcEval_SetValue: policy %u, t %.0f, value %f\n", fs->gcPolicy, t, *value);
}

void HTCGcEval_SetValue(HTCFsHandle* fs, const unsigned char* fileId, uint32_t expires, uint32_t maxLifetime,
                        uint32_t lastChecked, uint32_t lastAccess, uint32_t fileSize, uint32_t loadDelay,
                        uint16_t usageCount, uint8_t* fileClass, double* value) {
  // The clock is read once, so every term of one valuation uses the same age.
  HTCGcEval_SetValueAt(fs, time(nullptr), fileId, expires, maxLifetime, lastChecked, lastAccess, fileSize, loadDelay,
                       usageCount, fileClass, value);
}

void HTCGcEval_File(HTCFsHandle* fs, const unsigned char* f, uint8_t* fileClass, float* value) {
  double v = 0.0;
  HTCGcEval_SetValue(fs, HTCRec_at(f, rec::Object::fileId), HTCRec_get(f, rec::File::expires),
                     HTCRec_get(f, rec::File::maxUnused), HTCRec_get(f, rec::File::sentTime),
                     HTCRec_get(f, rec::File::lastAccess), HTCRec_get(f, rec::File::size),
                     HTCRec_get(f, rec::File::loadDelay), HTCRec_get(f, rec::File::usageCount), fileClass, &v);
  *value = asFloat(v);
}

// The parent record f supplies the id, expiry, lifetime, check time and load delay; the variant
// supplies its own last access, size and usage count. Variants of one file can therefore differ in
// value, while the callout sees the parent's id for each.
void HTCGcEval_Variant(HTCFsHandle* fs, const unsigned char* f, const unsigned char* v, uint8_t* fileClass,
                       float* value) {
  double x = 0.0;
  HTCGcEval_SetValue(fs, HTCRec_at(f, rec::Object::fileId), HTCRec_get(f, rec::File::expires),
                     HTCRec_get(f, rec::File::maxUnused), HTCRec_get(f, rec::File::sentTime),
                     HTCRec_get(v, rec::Variant::lastAccess), HTCRec_get(v, rec::Variant::size),
                     HTCRec_get(f, rec::File::loadDelay), HTCRec_get(v, rec::Variant::usageCount), fileClass, &x);
  *value = asFloat(x);
}
