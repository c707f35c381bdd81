// Dispatch of error replies to the builders the engine registered.
#include "corvlib/errorreply.h"

#include <atomic>

#include "corvlib/htstring.h"

namespace {
// Passes error and 304 replies to builder functions registered at run time, and translates between
// error numbers and their keywords. A send before its builder is registered returns -1, so
// registration has to come first. The keyword table and its compile-time checks expand the same
// list, so an entry that breaks the naming or range rule stops the build.
std::atomic<HTErrorBuilderFn> g_builder{nullptr};
std::atomic<HT304BuilderFn> g_builder304{nullptr};
}  // namespace

void HTErrorReply_setBuilder(HTErrorBuilderFn builder) { g_builder.store(builder); }
void HTErrorReply_set304Builder(HT304BuilderFn builder) { g_builder304.store(builder); }

int HTErrorReply_send(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  // Loaded once, so the pointer tested is the one called even if another thread replaces the
  // builder in between.
  HTErrorBuilderFn b = g_builder.load();
  return b ? b(request, status, message, lthd) : -1;
}

int HTErrorReply_send304(HTRqstObj* request, int64_t lastModified, LTHD* lthd) {
  HT304BuilderFn b = g_builder304.load();
  return b ? b(request, lastModified, lthd) : -1;
}

// ---- Error keywords ----

namespace {

struct ErrorKeyword {
  int number;
  const char* keyword;
};

constexpr ErrorKeyword kErrorKeywords[] = {
#define HT_ERROR_NUMBER(number, name, keyword) {number, keyword},
#include "corvlib/error_numbers.def"
#undef HT_ERROR_NUMBER
};

// Each code name is its keyword in capitals with words apart, and each
// number lies within the range.
constexpr bool keywordInCapitals(const char* code, const char* keyword) {
  // Underscores are skipped: NOT_FOUND fits "notfound". The other characters must be the keyword's
  // letters raised to ASCII capitals.
  for (; *code; ++code) {
    if (*code == '_') continue;
    if (*keyword == '\0' || *code != *keyword - 'a' + 'A') return false;
    ++keyword;
  }
  // The keyword must be used up as well, or "notfoundx" would pass for NOT_FOUND.
  return *keyword == '\0';
}
#define HT_ERROR_NUMBER(number, name, keyword)                                                          \
  static_assert(keywordInCapitals(#name, keyword), "HT_ERRINFO_" #name " is not named after " keyword); \
  static_assert((number) > 0 && (number) < HT_ERROR_NUMBERS, "error number out of range");
#include "corvlib/error_numbers.def"
#undef HT_ERROR_NUMBER

}  // namespace

// Null for a number not in the table. The result points to a string literal, so the caller must
// not free it.
const char* HTErrorPage_keyword(int number) {
  for (const ErrorKeyword& k : kErrorKeywords) {
    if (k.number == number) return k.keyword;
  }
  return nullptr;
}

// Gives -1 for null and unknown keywords alike; it cannot be mistaken for a result, since the
// checks above keep table numbers positive.
int HTErrorPage_code(const char* keyword) {
  if (!keyword) return -1;
  for (const ErrorKeyword& k : kErrorKeywords) {
    if (strcasecomp(k.keyword, keyword) == 0) return k.number;
  }
  return -1;
}
