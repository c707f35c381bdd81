// Rating labels: records, the PICS-1.1 label-list reader and the writer.
#include "server/pics/labels.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/config/config_values.h"
#include "server/pics/filter_state.h"
#include "server/pics/pics_numbers.h"
#include "server/pics/rules.h"
#include "server/utils/time_parsers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PICS;

// Both tokens stay null until HTPicsLabel_initTypes has run, so the two accessors below give null
// before start-up.
HTToken g_typeLabels = nullptr;
HTToken g_typeLabel = nullptr;

// ---- Tokens of a label list ----

struct Token {
  // kEnd is the default, so a Token returned without being filled in means the end of the text.
  enum Kind { kEnd, kOpen, kClose, kQuoted, kWord } kind = kEnd;
  std::string text;
};

bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits a label list into parentheses, quoted texts and words, with one token of look-ahead. It
// keeps only a pointer into the text, so the text must outlive the Lexer; the tokens themselves
// hold copies.
class Lexer {
 public:
  explicit Lexer(const char* text) : p_(text) {}

  Token next() {
    if (pending_) {
      pending_ = false;
      return back_;
    }
    while (white(*p_)) ++p_;
    Token t;
    // The position is not moved at the terminating zero, so every further call gives kEnd again
    // and nested readers can each see the end.
    if (!*p_) return t;
    if (*p_ == '(' || *p_ == ')') {
      t.kind = *p_++ == '(' ? Token::kOpen : Token::kClose;
      return t;
    }
    if (*p_ == '"') {
      // A quoted text runs to the next quote, with no escape character. If the closing quote is
      // absent, it takes the rest of the input.
      const char* start = ++p_;
      while (*p_ && *p_ != '"') ++p_;
      t.kind = Token::kQuoted;
      t.text.assign(start, p_);
      // Steps over the closing quote only when there is one; otherwise the position would pass the
      // terminating zero.
      if (*p_) ++p_;
      return t;
    }
    const char* start = p_;
    while (*p_ && !white(*p_) && *p_ != '(' && *p_ != ')' && *p_ != '"') ++p_;
    t.kind = Token::kWord;
    t.text.assign(start, p_);
    return t;
  }

  // Holds a single token. A second call before next() would overwrite the first, so a reader
  // returns at most the token it has just read.
  void pushBack(const Token& t) {
    back_ = t;
    pending_ = true;
  }

  // Skips the rest of a parenthesised value whose "(" was read.
  void skipNested() {
    // Counts tokens, not characters, so a parenthesis inside a quoted text does not change the
    // depth. After "(" has been read, the rest `a (b) ")" c)` ends at the last parenthesis.
    for (int depth = 1; depth > 0;) {
      Token t = next();
      if (t.kind == Token::kEnd) return;
      if (t.kind == Token::kOpen) ++depth;
      if (t.kind == Token::kClose) --depth;
    }
  }

 private:
  const char* p_;
  Token back_;
  bool pending_ = false;
};

// A keyword in either of its forms, without regard to case.
bool is(const Token& t, const char* shortForm, const char* longForm) {
  // Only an unquoted word can be a keyword. A quoted "l" is left to be taken as a service URL or a
  // value.
  return t.kind == Token::kWord &&
         (strcasecomp(t.text.c_str(), shortForm) == 0 || strcasecomp(t.text.c_str(), longForm) == 0);
}

// The options a service or a label gives (the last of each kind counts).
struct Options {
  // The flags tell an option that was given from one that was not, even when its text is empty.
  // makeLabel needs this to choose between a label's own option and that of its service.
  bool hasFor = false, hasExp = false, hasGeneric = false;
  std::string forUrl, exp, generic;

  // Reads the value that follows the option word `name`, keeping those of
  // "for", "exp" and "generic".
  void read(const Token& name, Lexer& lx) {
    // One value is consumed for unknown option names too. That keeps names and values in step:
    // after `by "x" exp "y"`, the word exp is read as a name and not as a value.
    Token value = lx.next();
    if (value.kind == Token::kOpen) {
      lx.skipNested();
      return;
    }
    if (value.kind != Token::kWord && value.kind != Token::kQuoted) {
      // The option had no value. The ")" or the end goes back so that readService sees it and
      // finishes the service.
      lx.pushBack(value);
      return;
    }
    if (is(name, "for", "for")) {
      hasFor = true;
      forUrl = value.text;
    } else if (is(name, "exp", "until")) {
      hasExp = true;
      exp = value.text;
    } else if (is(name, "gen", "generic")) {
      hasGeneric = true;
      generic = value.text;
    }
    // "at", "by", "on", "md5", "full", "comment" and the others are read and
    // ignored.
  }
};

// The URL with the "." and "name/.." steps of its path resolved (the
// runtime's HTUrl_simplify); scheme, host and query stay as they are.
std::string simplified(const std::string& url) {
  size_t scheme = url.find("://");
  size_t pathStart = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  // A URL with a scheme but no slash after the host has no path to resolve and is returned as it
  // is.
  if (pathStart == std::string::npos) return url;
  size_t pathEnd = url.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = url.size();
  std::string path = url.substr(pathStart, pathEnd - pathStart);
  HTUrl_simplify(path.data());
  return url.substr(0, pathStart) + path.c_str() + url.substr(pathEnd);
}

// A rating's value: one number, or two joined by a colon ("%e : %e").
void readValue(const std::string& text, HTPicsRating* r) {
  const char* end = nullptr;
  const char* p = text.c_str();
  double first = HTPics_readNumber(p, &end);
  // Without a number the rating keeps the 0 and 0 it was created with.
  if (end == p) return;
  // Both ends are set first, so "3" gives 3 to 3, and "3:" keeps that too because no second number
  // follows. "3:5" gives 3 to 5.
  r->min = r->max = HTPics_toFloat(first);
  p = end;
  while (white(*p)) ++p;
  if (*p != ':') return;
  ++p;
  double second = HTPics_readNumber(p, &end);
  if (end != p) r->max = HTPics_toFloat(second);
}

// The ratings list after "r": (category value ...).
void readRatings(HTPicsLabel* label, Lexer& lx, LTHD* lthd) {
  Token open = lx.next();
  if (open.kind != Token::kOpen) {
    // No list follows the keyword. The token goes back to readService, and the label is still
    // added, with no ratings.
    lx.pushBack(open);
    return;
  }
  for (;;) {
    Token category = lx.next();
    if (category.kind == Token::kEnd || category.kind == Token::kClose) return;
    if (category.kind == Token::kOpen) {
      lx.skipNested();
      continue;
    }
    // The rating joins the label before its value is read, so a category without a value stays in
    // the list as 0.
    HTPicsRating* rating = HTPicsLabel_newRatingText(category.text.c_str(), label, lthd);
    Token value = lx.next();
    if (value.kind == Token::kWord || value.kind == Token::kQuoted) {
      readValue(value.text, rating);
    } else if (value.kind == Token::kOpen) {
      lx.skipNested();
    } else {
      // A ")" or the end in place of a value goes back, so the next pass of the loop reads it as a
      // category and returns.
      lx.pushBack(value);
    }
  }
}

// A label date: PICS-1.1's own form "YYYY.MM.DDThh:mmStttt" (S the sign
// and tttt the hours and minutes of the zone's offset from UTC), or an
// HTTP date; 0 for a text that is neither, so that the label counts as
// expired.
int64_t labelTime(const std::string& text) {
  int year, month, day, hour, minute, zone;
  char sign, end;
  // The last %c catches trailing text: exactly 7 conversions means the zone ended the input, while
  // anything after it gives 8 and the text is tried as an HTTP date.
  if (sscanf(text.c_str(), "%4d.%2d.%2dT%2d:%2d%c%4d%c", &year, &month, &day, &hour, &minute, &sign, &zone, &end) ==
          7 &&
      (sign == '+' || sign == '-') && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
      minute <= 59 && zone >= 0 && zone % 100 < 60 && zone <= 2400) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    // The zone is read as one decimal number and split into hours and minutes: "-0500" is 500,
    // giving 5 * 3600 = 18000, negated. Subtracting the offset turns local time into UTC, so
    // "1997.01.31T08:15-0500" is 13:15 UTC.
    const int64_t offset = (zone / 100 * 3600 + zone % 100 * 60) * (sign == '-' ? -1 : 1);
    return HTTime_fromGmt(&fields) - offset;
  }
  return parse_http_time(text.c_str());
}

// Builds a label from two sets of options, each option falling back separately. A label with its
// own "exp" but no "for" still takes the "for" of its service.
HTPicsLabel* makeLabel(HTToken service, const Options& own, const Options& ofService, LTHD* lthd) {
  HTPicsLabel* label = HTPicsLabel_new(service, lthd);
  if (own.hasFor) {
    label->forUrl = HTConfig_strdup(simplified(own.forUrl).c_str());
  } else if (ofService.hasFor) {
    label->forUrl = HTConfig_strdup(ofService.forUrl.c_str());
  }
  const Options& exp = own.hasExp ? own : ofService;
  if (exp.hasExp) label->expires = labelTime(exp.exp);
  const Options& gen = own.hasGeneric ? own : ofService;
  // Any text other than "true" counts as false, so a label's own "gen false" overrides "gen true"
  // on its service.
  if (gen.hasGeneric) label->generic = strcasecomp(gen.generic.c_str(), "true") == 0 ? 1 : 0;
  return label;
}

// One service of a list, from its quoted URL on: its options, then its
// labels. Returns the token that ended the service (the next service's URL,
// the list's ")" or the end).
Token readService(const std::string& service, const HTPicsRule* rule, Lexer& lx, HTList* out, LTHD* lthd) {
  const HTPicsBureauEntry* entry = HTPicsRule_bureauByService(rule, service.c_str());
  // A service the rule does not know is still parsed, which keeps the lexer in step; its labels
  // get a null service.
  HTToken shortName = entry ? entry->shortName : nullptr;
  Options ofService;
  Token t = lx.next();
  for (;; t = lx.next()) {
    // Option values are consumed by Options::read, so a quoted text met here is the next service's
    // URL. The caller uses it to start the next round.
    if (t.kind == Token::kEnd || t.kind == Token::kClose || t.kind == Token::kQuoted) return t;
    if (t.kind == Token::kOpen) {
      lx.skipNested();
    } else if (is(t, "l", "labels")) {
      break;
    } else {
      ofService.read(t, lx);
    }
  }
  Options own;
  for (t = lx.next();; t = lx.next()) {
    if (t.kind == Token::kEnd || t.kind == Token::kClose || t.kind == Token::kQuoted) return t;
    if (t.kind == Token::kOpen) {
      lx.skipNested();
    } else if (is(t, "l", "labels")) {
      // "labels" stands once before a service's labels; a repeated one
      // starts nothing new.
    } else if (is(t, "r", "ratings")) {
      HTPicsLabel* label = makeLabel(shortName, own, ofService, lthd);
      readRatings(label, lx, lthd);
      HTList_append(out, label);
      // Options written before "r" belong to that one label. Clearing them stops a "for" from
      // carrying over to the next label, while ofService lasts for the whole service.
      own = Options{};
    } else {
      own.read(t, lx);
    }
  }
}

bool headerSafe(const char* text) {
  // Bytes are read as unsigned so that those from 0x80 up pass; as negative values they would fail
  // the comparison with 0x20. Refusing control characters keeps CR and LF out of the header, and
  // refusing the quote keeps the quoted text in one piece.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == '"') return false;
  }
  return true;
}

std::string number(float v) {
  // Whole numbers are written without a fraction, so 2.0 becomes "2". The range check comes before
  // the cast, which is undefined for values a long cannot hold.
  if (floorf(v) == v && v >= -2147483647.0f && v <= 2147483647.0f) return std::to_string(static_cast<long>(v));
  return HTPics_fixed(v, 3);
}

}  // namespace

void HTPicsLabel_initTypes(void) {
  g_typeLabels = HTToken_for("application/pics-labels");
  g_typeLabel = HTToken_for("application/pics-label");
}

HTToken HTPicsLabel_typeLabels(void) { return g_typeLabels; }
HTToken HTPicsLabel_typeLabel(void) { return g_typeLabel; }

HTPicsLabel* HTPicsLabel_new(HTToken service, LTHD*) {
  // The zeroed memory supplies the other defaults: no "for" URL, not generic, and an unknown time
  // of obtaining.
  auto* label =
      static_cast<HTPicsLabel*>(HTMemory_calloc(1, sizeof(HTPicsLabel), "HTPicsLabel", "HTPicsLabel_new", __LINE__));
  label->service = service;
  label->expires = HT_PICS_NEVER_EXPIRES;
  label->ratings = HTList_new();
  return label;
}

HTPicsRating* HTPicsLabel_newRating(HTToken category, HTPicsLabel* label, LTHD*) {
  auto* rating = static_cast<HTPicsRating*>(
      HTMemory_calloc(1, sizeof(HTPicsRating), "HTPicsLabel", "HTPicsLabel_newRating", __LINE__));
  rating->category = category;
  rating->categoryText = HTConfig_strdup(category ? HTToken_text(category) : "");
  // With a label, the label owns the rating and frees it; without one, the caller does.
  if (label) HTList_append(label->ratings, rating);
  return rating;
}

HTPicsRating* HTPicsLabel_newRatingText(const char* category, HTPicsLabel* label, LTHD* lthd) {
  HTPicsRating* rating = HTPicsLabel_newRating(HTToken_find(category), label, lthd);
  // The text made from the token is replaced, because an unknown category has a null token and
  // would otherwise keep an empty text instead of its own name.
  free(rating->categoryText);
  rating->categoryText = HTConfig_strdup(category ? category : "");
  return rating;
}

void HTPicsLabel_delete(HTPicsLabel* label, LTHD*) {
  if (!label) return;
  free(label->forUrl);
  if (label->ratings) {
    while (void* o = HTList_pop(label->ratings)) {
      auto* rating = static_cast<HTPicsRating*>(o);
      free(rating->categoryText);
      free(rating);
    }
    HTList_delete(label->ratings);
  }
  free(label);
}

void HTPicsLabel_deleteList(HTList* labels, LTHD* lthd) {
  if (!labels) return;
  while (void* label = HTList_pop(labels)) HTPicsLabel_delete(static_cast<HTPicsLabel*>(label), lthd);
  HTList_delete(labels);
}

HTList* HTPicsLabel_parseFor(const HTPicsRule* rule, const char* text, LTHD* lthd) {
  HTList* out = HTList_new();
  if (!text) return out;
  Lexer lx(text);
  for (Token t = lx.next(); t.kind != Token::kEnd; t = lx.next()) {
    if (t.kind != Token::kOpen) continue;
    Token version = lx.next();
    if (version.kind != Token::kWord || strcasecomp(version.text.c_str(), "PICS-1.1") != 0) {
      // The token may itself be a "(", so it goes back to be examined again. In "((PICS-1.1 ..."
      // the second parenthesis then opens the list.
      lx.pushBack(version);
      continue;
    }
    Token s = lx.next();
    while (s.kind == Token::kQuoted) s = readService(s.text, rule, lx, out, lthd);
    // After a closed list the scan goes on, so labels from several lists in one text are gathered
    // in the same result.
    if (s.kind == Token::kEnd) break;
  }
  HTTRACE(kTrace, "PICS........ %d label(s) read.\n", HTList_length(out));
  return out;
}

HTList* HTPicsLabel_parse(const char* text, LTHD* lthd) {
  HTPicsState* state = HTPics_state(lthd);
  // Without a request state the rule is null, and the labels are read with null services.
  return HTPicsLabel_parseFor(state ? state->ruleOfRequest : nullptr, text, lthd);
}

std::string HTPicsLabel_formatFor(const HTPicsRule* rule, const HTPicsLabel* label, int withHeaderName) {
  const char* why = nullptr;
  const HTPicsBureauEntry* entry = nullptr;
  if (!rule) {
    why = "no rule";
  } else if (!label || !label->service) {
    why = "a label without a service";
  } else if (HTList_isEmpty(label->ratings)) {
    // The order of these tests matters: each one relies on pointers that the earlier ones have
    // found to be set.
    why = "a label without ratings";
  } else if (!(entry = HTPicsRule_bureauByShortName(rule, label->service)) || !entry->service) {
    why = "a service the rule does not know";
  } else if (!headerSafe(entry->service) || (label->forUrl && !headerSafe(label->forUrl))) {
    why = "a text that cannot stand in a label";
  }
  std::string ratings;
  for (HTList* cur = label && !why ? label->ratings : nullptr; cur;) {
    auto* r = static_cast<HTPicsRating*>(HTList_nextObject(&cur));
    if (!r) break;
    // Categories are written without quotes, so a space or parenthesis in one would split it into
    // other tokens when read back.
    if (!headerSafe(r->categoryText) || strpbrk(r->categoryText, " ()")) {
      why = "a category that cannot stand in a label";
      break;
    }
    ratings += std::string(r->categoryText) + " " +
               (r->min != r->max ? number(r->min) + ":" + number(r->max) : number(r->max)) + " ";
  }
  // One unsuitable category drops the whole label, so a partial set of ratings is never written.
  if (why) {
    HTTRACE(kTrace, "PICS........ no label written: %s.\n", why);
    return "";
  }
  std::string out = withHeaderName ? "PICS-Label: " : "";
  out += std::string("(PICS-1.1 \"") + entry->service + "\" l ";
  if (label->forUrl) out += std::string("for \"") + label->forUrl + "\" ";
  if (label->generic) out += "gen true ";
  // Each rating ends with a space, giving for example `r (v 2 s 1:3 ))`. The reader skips the last
  // space.
  out += "r (" + ratings + "))";
  if (withHeaderName) out += "\r\n";
  return out;
}

char* HTPicsLabel_format(const HTPicsLabel* label, int withHeaderName, LTHD* lthd) {
  HTPicsState* state = HTPics_state(lthd);
  std::string text = HTPicsLabel_formatFor(state ? state->ruleOfRequest : nullptr, label, withHeaderName);
  return text.empty() ? nullptr : HTPool_strdup(text.c_str(), lthd);
}
