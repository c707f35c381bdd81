// The rule text parser: comments, the rule body with its URL lists and
// clauses, the clauses' attribute lists, and the pass and block
// expressions that become the rule's clause tree.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/config/config_values.h"
#include "server/pics/pics_numbers.h"
#include "server/pics/rules.h"

namespace {

// Turns the text of a filter rule into the fields of an HTPicsRule. HTPicsRule_parse strips
// comments in place, then RuleParser walks the text with one cursor, p_: body takes the clauses
// one by one, clause gathers the attributes of a clause, and addClause stores them in the rule.
// The pass and block expressions are only saved as text on the way; buildFilter parses them with
// Expression after the whole rule has been read. A false return ends the parse, and the first
// reason and its place in the text are kept for the caller.
constexpr HTTraceComponent kTrace = HT_TRACE_PICS;
// How deep parenthesised expressions may nest.
constexpr int kNestingMax = 64;

// The null byte is not a blank, so loops that skip blanks stop at the end of the text.
bool white(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// A keyword of the expressions stands as a word of its own: "and" is not
// the start of "android.x".
bool keywordAt(const char* p, const char* keyword) {
  size_t n = strlen(keyword);
  if (strncasecomp(p, keyword, n) != 0) return false;
  unsigned char after = static_cast<unsigned char>(p[n]);
  return !(isalnum(after) || after == '.' || after == '_' || after == '-');
}

// Written clause and attribute names go through here because they are compared with lower-case
// literals: "ServiceInfo" and "serviceinfo" are the same.
std::string normalName(const char* begin, const char* end) {
  std::string name(begin, end);
  HTStr_lower(name.data());
  return name.c_str();
}

// Removes every "{...}" outside quotes in place; an unterminated comment
// cuts the text at its "{".
void removeComments(char* text) {
  char* w = text;
  char quote = 0;
  // The write position never gets ahead of the read position, so the text can be shortened where
  // it stands. A quote left open keeps the rest of the text, braces included.
  for (char* r = text; *r;) {
    char c = *r;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      char* close = strchr(r, '}');
      if (!close) break;
      r = close + 1;
      continue;
    }
    *w++ = *r++;
  }
  *w = '\0';
}

// "h:m:s" with all three numbers, hour 0 to 24, minute and second 0 to 60.
bool readTime(const char* text, HTPicsTime* out) {
  long n[3];
  const char* s = text;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    // strtol takes leading blanks and a sign, so "8: 30:0" reads as 8, 30 and 0; text after the
    // seconds is not looked at.
    n[i] = strtol(s, &end, 10);
    if (end == s) return false;
    s = end;
    if (i < 2) {
      if (*s != ':') return false;
      ++s;
    }
  }
  if (n[0] < 0 || n[0] > 24 || n[1] < 0 || n[1] > 60 || n[2] < 0 || n[2] > 60) return false;
  *out = HTPicsTime{static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2])};
  return true;
}

struct Attribute {
  std::string name;   // normalised
  std::string value;  // without its quotes
  const char* at;     // where the value starts in the rule text
};

// The attribute an unnamed value of a clause stands for.
const char* defaultAttribute(const std::string& clause) {
  static const struct {
    const char* clause;
    const char* attribute;
  } kDefaults[] = {
      {"filter", "pass"},
      {"name", "rulename"},
      {"source", "sourceurl"},
      {"serviceinfo", "name"},
      {"optextension", "extensionname"},
      {"reqextension", "extensionname"},
  };
  for (const auto& d : kDefaults) {
    if (clause == d.clause) return d.attribute;
  }
  // No clause reads this name, so the value is dropped without an error.
  return "pvxunknown";
}

class RuleParser {
 public:
  RuleParser(HTPicsRule* rule, char* text, LTHD* lthd) : rule_(rule), p_(text), lthd_(lthd) {}

  bool parse() {
    skipWhite();
    if (*p_ != '(') return fail("rule didn't start with '('", p_);
    ++p_;
    skipWhite();
    if (strncasecomp(p_, "PicsRule-1.0", 12) != 0) return fail("rule isn't a PicsRule-1.0 rule", p_);
    p_ += 12;
    if (!body()) return false;
    skipWhite();
    if (*p_ != ')') return fail("rule not terminated by ')'", p_);
    ++p_;
    skipWhite();
    if (*p_) {
      HTTRACE(kTrace, "PICS........ rule has extra text (%.40s) at end\n", p_);
      return fail("rule has extra text at end", p_);
    }
    // Done last, since a later filter clause may still replace an expression read earlier.
    return buildFilter();
  }

  const char* errorAt() const { return errorAt_; }
  const char* why() const { return why_; }

 private:
  bool fail(const char* why, const char* at) {
    if (!why_) {
      why_ = why;
      errorAt_ = at;
    }
    return false;
  }

  void skipWhite() {
    while (white(*p_)) ++p_;
  }

  bool body() {
    skipWhite();
    if (*p_ != '(') return fail("rule body didn't start with '('", p_);
    ++p_;
    for (;;) {
      skipWhite();
      if (!*p_) return fail("rule not terminated by ')'", p_);
      if (*p_ == ')') {
        ++p_;
        return true;
      }
      // Only the seven letters are compared, so "(" may follow at once. Any other clause name runs
      // to the next blank and needs one before its "(".
      bool pass = strncasecomp(p_, "passURL", 7) == 0;
      if (pass || strncasecomp(p_, "failURL", 7) == 0) {
        p_ += 7;
        if (!urlList(pass ? &rule_->passUrls : &rule_->failUrls)) return false;
        continue;
      }
      const char* start = p_;
      while (*p_ && !white(*p_)) ++p_;
      if (!clause(normalName(start, p_), start)) return false;
    }
  }

  // ("url" "url" ...): every template without "*" gets one appended.
  bool urlList(HTList** list) {
    skipWhite();
    if (*p_ != '(') return fail("URL list didn't start with '('", p_);
    ++p_;
    for (;;) {
      skipWhite();
      if (*p_ == ')') {
        ++p_;
        return true;
      }
      if (*p_ != '"') return fail(*p_ ? "URL list holds something that is not a quoted URL" : "URL list not ended", p_);
      const char* start = p_ + 1;
      const char* end = strchr(start, '"');
      if (!end) return fail("URL not terminated by '\"'", p_);
      std::string url(start, end);
      p_ = const_cast<char*>(end) + 1;
      if (url.find('*') == std::string::npos) url += "*";
      // The list is made with the first URL, so an empty "()" does not create one, and repeated
      // passURL clauses add to the same list.
      if (!*list) *list = HTList_new();
      HTList_append(*list, HTTemplate_compile(url.c_str()));
    }
  }

  bool quoted(Attribute* a) {
    char quote = *p_;
    const char* start = p_ + 1;
    // There is no escape for the quote: the value ends at the next character of the same kind, so
    // a value holding double quotes has to stand in single ones.
    const char* end = strchr(start, quote);
    if (!end) return fail("value not terminated by its quote", p_);
    a->value.assign(start, end);
    a->at = start;
    p_ = const_cast<char*>(end) + 1;
    return true;
  }

  // A parenthesised value nobody reads, with its nesting (quoted texts in
  // it may hold parentheses).
  bool skipNested() {
    const char* start = p_;
    int depth = 0;
    while (*p_) {
      char c = *p_;
      if (c == '"' || c == '\'') {
        const char* end = strchr(p_ + 1, c);
        if (!end) break;
        p_ = const_cast<char*>(end) + 1;
        continue;
      }
      ++p_;
      if (c == '(') ++depth;
      // The first character read is the opening "(", so depth stays at 1 or more until its partner
      // brings it to 0.
      if (c == ')' && --depth == 0) return true;
    }
    return fail("list not terminated by ')'", start);
  }

  bool clause(const std::string& name, const char* at) {
    skipWhite();
    if (*p_ != '(') return fail("clause has no attribute list", p_);
    ++p_;
    std::vector<Attribute> attributes;
    bool unnamed = false;
    for (;;) {
      skipWhite();
      if (!*p_) return fail("attribute list not terminated by ')'", p_);
      if (*p_ == ')') {
        ++p_;
        break;
      }
      if (*p_ == '"' || *p_ == '\'') {
        // One unnamed value may stand for the main attribute of the clause: in a filter clause it
        // is read as pass.
        if (unnamed) return fail("more than one value without a name", p_);
        unnamed = true;
        Attribute a{defaultAttribute(name), "", nullptr};
        if (!quoted(&a)) return false;
        attributes.push_back(a);
        continue;
      }
      if (*p_ == '(') {
        if (!skipNested()) return false;
        continue;
      }
      const char* word = p_;
      while (*p_ && !white(*p_)) ++p_;
      Attribute a{normalName(word, p_), "", nullptr};
      skipWhite();
      if (*p_ == '"' || *p_ == '\'') {
        if (!quoted(&a)) return false;
        attributes.push_back(a);
      } else if (*p_ == '(') {
        if (!skipNested()) return false;
      } else {
        return fail("attribute has no value", word);
      }
    }
    // An empty list, or one with nothing but nested values, is accepted without effect.
    if (attributes.empty()) return true;
    return addClause(name, attributes, at);
  }

  // Clause names not listed here are accepted and ignored, as are unknown attributes in known
  // clauses. A reqextension clause that gets here fails the whole rule.
  bool addClause(const std::string& name, const std::vector<Attribute>& attributes, const char* at) {
    if (name == "filter") {
      for (const Attribute& a : attributes) {
        if (a.name == "pass") setExpression(&rule_->passText, &passAt_, a);
        if (a.name == "block") setExpression(&rule_->blockText, &blockAt_, a);
      }
    } else if (name == "name") {
      for (const Attribute& a : attributes) {
        if (a.name == "rulename") rule_->name = HTToken_for(a.value.c_str());
      }
    } else if (name == "qelsorvelextensions") {
      for (const Attribute& a : attributes) extension(a);
    } else if (name == "serviceinfo") {
      return serviceInfo(attributes, at);
    } else if (name == "reqextension") {
      return fail("we don't understand any required extensions!", at);
    }
    return true;
  }

  // The last pass or block in a rule wins and the earlier copy is freed. The place of the value in
  // the rule text is remembered too, because buildFilter needs it to locate errors.
  void setExpression(char** text, const char** at, const Attribute& a) {
    free(*text);
    *text = HTConfig_strdup(a.value.c_str());
    *at = a.at;
  }

  void extension(const Attribute& a) {
    const char* v = a.value.c_str();
    if (a.name == "useexpired") {
      rule_->useExpired = HTConfig_isOn(v) ? 1 : 0;
    } else if (a.name == "groupfile") {
      HTPicsRule_setGroupFile(rule_, v, lthd_);
    } else if (a.name == "appliesto") {
      HTPicsRule_setAppliesTo(rule_, v, lthd_);
    } else if (a.name == "activedays") {
      // Each character is one day, and anything but "0" switches it on: "0111110" turns on indexes
      // 1 to 5. A shorter value leaves the remaining days as they were.
      for (size_t day = 0; day < 7 && day < a.value.size(); ++day) rule_->activeDays[day] = a.value[day] != '0';
      rule_->scheduled = 1;
    } else if (a.name == "starttime" || a.name == "endtime") {
      HTPicsTime t{};
      if (readTime(v, &t)) {
        (a.name == "starttime" ? rule_->start : rule_->end) = t;
        rule_->scheduled = 1;
      } else {
        HTTRACE(kTrace, "PICS........ %s \"%s\" is not a time h:m:s; ignored.\n", a.name.c_str(), v);
      }
    } else if (a.name == "active") {
      rule_->active = HTConfig_isOn(v) ? 1 : 0;
    } else if (a.name == "filterlocal") {
      rule_->filterLocal = HTConfig_isOn(v) ? 1 : 0;
    }
  }

  // The attributes are read whole first, so that a service's name may stand
  // after its other attributes: the first "name" makes the entry, the other
  // attributes apply to it in their order (a further "name" starts another).
  bool serviceInfo(const std::vector<Attribute>& attributes, const char* at) {
    size_t first = attributes.size();
    for (size_t i = 0; i < attributes.size() && first == attributes.size(); ++i) {
      if (attributes[i].name == "name") first = i;
    }
    // Without a name there is no service to attach the other attributes to, so the clause is
    // passed over.
    if (first == attributes.size()) return true;
    HTPicsBureauEntry* entry = newEntry(attributes[first].value);
    const Attribute* bureau = nullptr;
    for (size_t i = 0; i < attributes.size(); ++i) {
      const Attribute& a = attributes[i];
      const char* v = a.value.c_str();
      if (a.name == "name") {
        if (i == first) continue;
        // The bureau seen so far belongs to the entry being closed, so it is stored before the
        // next one starts.
        if (!setBureau(entry, bureau, at)) return false;
        entry = newEntry(a.value);
        bureau = nullptr;
      } else if (a.name == "shortname") {
        entry->shortName = HTToken_for(v);
      } else if (a.name == "bureauurl" || (a.name == "bureau" && !(bureau && bureau->name == "bureauurl"))) {
        // A bureauurl outranks a bureau in whichever order they stand; between two of the same
        // name the later one counts.
        bureau = &a;
      } else if (a.name == "unknown") {
        entry->unknownPasses = strcasecomp(v, "PASS") == 0 ? 1 : 0;
      } else if (a.name == "defaultvalue") {
        entry->defaultValue = HTPics_toFloat(HTPics_readNumber(v, nullptr));
        entry->hasDefault = 1;
      } else if (a.name == "availablewithcontent") {
        entry->withContent = HTConfig_isOn(v) ? 1 : 0;
      }
    }
    return setBureau(entry, bureau, at);
  }

  HTPicsBureauEntry* newEntry(const std::string& name) {
    auto* e = static_cast<HTPicsBureauEntry*>(
        HTMemory_calloc(1, sizeof(HTPicsBureauEntry), "HTPicsRule", "serviceInfo", __LINE__));
    std::string service = name;
    if (!service.empty() && service.front() == '"') service.erase(0, 1);
    if (!service.empty() && service.back() == '"') service.pop_back();
    e->service = HTConfig_strdup(service.c_str());
    e->withContent = 1;
    if (!rule_->bureaus) rule_->bureaus = HTList_new();
    // The entry joins the rule's list at once, so the parser holds nothing of its own if a later
    // attribute fails.
    HTList_append(rule_->bureaus, e);
    return e;
  }

  bool setBureau(HTPicsBureauEntry* entry, const Attribute* bureau, const char* at) {
    // Having no bureau is fine; an empty address or one without a host fails the whole rule.
    if (!bureau) return true;
    if (bureau->value.empty() || !HTUrl_hasHost(bureau->value.c_str()))
      return fail("Bad bureauURL", bureau->at ? bureau->at : at);
    entry->bureau = HTConfig_strdup(bureau->value.c_str());
    return true;
  }

  // ---- Expressions ----

  // Parses one expression of a copied value; errors name the place in the
  // rule text where the value stands.
  class Expression {
   public:
    Expression(RuleParser& rule, const char* text, const char* origin) : rule_(rule), base_(text), origin_(origin) {}

    // Reads one expression and moves p past it. operand is the clause read last and not yet joined
    // to anything; combiner is made at the first operator and takes over the operands given to it.
    // In "(a.x < 1 and (b.y > 2))" the comparison becomes operand, "and" moves it into combiner,
    // the nested call fills operand again, and the last ")" adds that too. *out is written only on
    // success, so a failing call leaves the caller nothing to free.
    bool parse(const char*& p, HTPicsClause** out) {
      skip(p);
      if (*p == '"' && strncasecomp(p + 1, "Unless-Prohibited", 17) == 0 && p[18] == '"') {
        p += 19;
        *out = HTPicsSimpleClause_new();
        return true;
      }
      if (*p != '(') return fail("rule didn't start with '('!", p);
      ++p;
      HTPicsClause* operand = nullptr;
      HTPicsClause* combiner = nullptr;
      // Returns false so that "drop() || fail(...)" first frees the clauses and then records the
      // reason. An operand must be set to null once the combiner has taken it, or it would be
      // freed twice.
      auto drop = [&] {
        HTPicsClause_delete(operand);
        HTPicsClause_delete(combiner);
        return false;
      };
      for (;;) {
        skip(p);
        const char* at = p;
        if (*p == '(') {
          if (operand) return drop() || fail("'(' unexpected.", at);
          // Nesting is bounded, so that no text can run the parser out of stack.
          if (++depth_ > kNestingMax) return drop() || fail("rule too complex.", at);
          // On failure operand is still null and the inner call has recorded the reason, so drop
          // alone is enough.
          const bool nested = parse(p, &operand);
          --depth_;
          if (!nested) return drop();
          continue;
        }
        int op = 0;
        if (keywordAt(p, "and") || strncmp(p, "&&", 2) == 0) {
          op = HT_PICS_AND;
          p += *p == '&' ? 2 : 3;
        } else if (keywordAt(p, "or") || strncmp(p, "||", 2) == 0) {
          op = HT_PICS_OR;
          p += 2;
        }
        if (op) {
          // The first operator fixes the kind for this level; the other kind needs parentheses of
          // its own, as in "(a.x < 1 and (b.y > 2 or c.z > 3))".
          if (operand && !combiner) {
            combiner = HTPicsCombineClause_new();
            combiner->combined.op = op;
            HTPicsCombineClause_add(combiner, operand, 0);
            operand = nullptr;
          } else if (combiner && combiner->combined.op == op) {
            // A comparison after an operator goes into the combiner directly, so operand is set
            // here only after a nested expression.
            if (operand && HTPicsCombineClause_add(combiner, operand, 0) != 0) {
              return drop() || fail("rule too complex.", at);
            }
            operand = nullptr;
          } else if (combiner) {
            return drop() || fail("mixed and/or clause.", at);
          } else {
            return fail(op == HT_PICS_AND ? "\"and\" unexpected at this time." : "\"or\" unexpected at this time.", at);
          }
          continue;
        }
        if (*p == ')') {
          ++p;
          if (operand && combiner) {
            if (HTPicsCombineClause_add(combiner, operand, 0) != 0) return drop() || fail("rule too complex.", at);
            operand = nullptr;
          }
          if (combiner) {
            *out = combiner;
          } else if (operand) {
            *out = operand;
          } else {
            return fail("empty clause!", at);
          }
          return true;
        }
        if (!*p) return drop() || fail("premature end of clause.", at);
        if (operand) return drop() || fail("two adjacent clauses w/o a combiner.", at);
        HTPicsClause* comparison = nullptr;
        if (!compare(p, &comparison)) return drop();
        if (!combiner) {
          operand = comparison;
        } else if (HTPicsCombineClause_add(combiner, comparison, 0) != 0) {
          // The combiner did not take the clause and drop does not know it, so it is freed here.
          HTPicsClause_delete(comparison);
          return drop() || fail("rule too complex.", at);
        }
      }
    }

   private:
    // The copy has the same characters as the value in the rule text, so an offset carries over:
    // an error 7 characters into the copy lies at origin_ + 7.
    bool fail(const char* why, const char* at) { return rule_.fail(why, origin_ + (at - base_)); }

    static void skip(const char*& p) {
      while (white(*p)) ++p;
    }

    // A number: read as atof reads it; the text moves past an optional "-",
    // digits and points, of which there must be at least one digit.
    static bool number(const char*& p, float* value) {
      skip(p);
      *value = HTPics_toFloat(HTPics_readNumber(p, nullptr));
      const char* q = p;
      if (*q == '-') ++q;
      bool digits = false;
      for (; isdigit(static_cast<unsigned char>(*q)) || *q == '.'; ++q) digits = digits || *q != '.';
      if (!digits) return false;
      p = q;
      return true;
    }

    // Reads one test of a category, such as "s.c < 3" or "s.c in 1, 2", and leaves p behind it.
    // The name runs to the next blank, so one has to part it from the operator.
    bool compare(const char*& p, HTPicsClause** out) {
      if (strncasecomp(p, "Unless-Prohibited", 17) == 0) {
        p += 17;
        *out = HTPicsSimpleClause_new();
        return true;
      }
      const char* word = p;
      while (*p && !white(*p)) ++p;
      std::string name(word, p);
      // The first point splits the name, so "a.b.c" is category "b.c" of service "a".
      size_t dot = name.find('.');
      if (dot == std::string::npos) return fail("Service..... no period found!", word);
      if (dot == 0) return fail("service is empty.", word);
      if (dot + 1 == name.size()) return fail("category is empty.", word);
      HTToken service = HTToken_for(name.substr(0, dot).c_str());
      HTToken category = HTToken_for(name.substr(dot + 1).c_str());
      skip(p);
      const char* at = p;
      // Stays -1 when no value list follows; 0 stands for "in", 1 for "notin" and "!=".
      int negated = -1;
      if (keywordAt(p, "notin")) {
        negated = 1;
        p += 5;
      } else if (strncmp(p, "!=", 2) == 0) {
        negated = 1;
        p += 2;
      } else if (keywordAt(p, "in")) {
        negated = 0;
        p += 2;
      }
      if (negated >= 0) {
        HTPicsClause* c = HTPicsValueClause_new(service, category);
        c->value.negated = negated;
        // Takes values up to the ")" and leaves it for parse, so a value list is the last thing in
        // its parentheses. To be followed by an operator it needs parentheses of its own.
        for (;;) {
          while (white(*p) || *p == ',') ++p;
          if (!*p || *p == ')') break;
          // Tested before a value is read, so a list of exactly HT_PICS_VALUES_MAX values still
          // passes.
          if (c->value.count == HT_PICS_VALUES_MAX) {
            HTPicsClause_delete(c);
            return fail("too many values.", p);
          }
          float v = 0;
          if (!number(p, &v)) {
            HTPicsClause_delete(c);
            return fail("value couldn't be recognized!", p);
          }
          c->value.values[c->value.count++] = v;
        }
        *out = c;
        return true;
      }
      HTPicsClause* c = HTPicsRangeClause_new(service, category);
      bool ok = false;
      int kind = 0;  // '<', '>' or '='
      bool equals = false;
      if (*p == '<' || *p == '>') {
        kind = *p++;
        if (*p == '=') {
          equals = true;
          ++p;
        }
      } else if (*p == '=') {
        equals = true;
        ++p;
        kind = '=';
        if (*p == '<' || *p == '>') kind = *p++;
      }
      if (kind) {
        float v = 0;
        ok = number(p, &v);
        c->range.inclusive = equals;
        if (kind == '<') {
          // There is no lower limit: "< 3" sets minOpen and max 3 with inclusive off, and "<= 3"
          // differs only in having inclusive on.
          c->range.minOpen = 1;
          c->range.max = v;
        } else if (kind == '>') {
          c->range.maxOpen = 1;
          c->range.min = v;
        } else {
          c->range.min = c->range.max = v;
        }
      } else if ((*p == 'i' || *p == 'I') && p[1] && !white(p[1]) && (!p[2] || white(p[2]))) {
        // "iX min-max": the maximum is the number after the next "-" of the clause.
        p += 2;
        ok = number(p, &c->range.min);
        const char* end = strchr(p, ')');
        // For "iX 2-5" min is 2 and the text now stands at "-5", so this "-" is the separator and
        // 5 becomes max. A negative maximum has a minus of its own: "-3--1" gives -3 and -1.
        const char* dash = strchr(p, '-');
        // A "-" after the closing parenthesis belongs to a later clause. Without a maximum the
        // clause is still accepted, and max keeps the value HTPicsRangeClause_new gave it.
        if (ok && dash && (!end || dash < end)) {
          const char* q = dash + 1;
          float v = 0;
          if (number(q, &v)) {
            c->range.max = v;
            p = q;
          }
        }
      }
      if (!ok) {
        HTPicsClause_delete(c);
        return fail("range couldn't be recognized!", at);
      }
      *out = c;
      return true;
    }

    RuleParser& rule_;
    const char* base_;
    const char* origin_;
    int depth_ = 0;
  };

  // The whole text has to be one expression. Only blanks may follow it, and a complete clause with
  // anything else behind it is freed again.
  bool expression(const char* text, const char* origin, HTPicsClause** out) {
    Expression e(*this, text, origin);
    const char* p = text;
    if (!e.parse(p, out)) return false;
    while (white(*p)) ++p;
    if (*p) {
      HTPicsClause_delete(*out);
      *out = nullptr;
      return fail("expression had extra text at end.", origin + (p - text));
    }
    return true;
  }

  bool buildFilter() {
    HTPicsClause* pass = nullptr;
    HTPicsClause* block = nullptr;
    if (rule_->passText && !expression(rule_->passText, passAt_, &pass)) return false;
    if (rule_->blockText && !expression(rule_->blockText, blockAt_, &block)) {
      HTPicsClause_delete(pass);
      return false;
    }
    if (pass && !block) {
      rule_->filter = pass;
    } else if (block) {
      // With a block text the filter is a combination even if there is no pass text; the flag 1 on
      // the block clause sets it apart from pass.
      HTPicsClause* both = HTPicsCombineClause_new();
      if (pass) HTPicsCombineClause_add(both, pass, 0);
      HTPicsCombineClause_add(both, block, 1);
      rule_->filter = both;
    }
    return true;
  }

  HTPicsRule* rule_;
  char* p_;
  LTHD* lthd_;
  const char* errorAt_ = nullptr;
  const char* why_ = nullptr;
  const char* passAt_ = nullptr;
  const char* blockAt_ = nullptr;
};

}  // namespace

// Takes over the rule in every case: it is returned on success and deleted on failure, so a caller
// must not use the pointer it passed in after a null return. The text is changed in place and has
// to outlive *errorAt, which points into it, after the comments are gone, and is set only if it
// was null before.
HTPicsRule* HTPicsRule_parse(HTPicsRule* rule, char* text, const char** errorAt, LTHD* lthd) {
  if (!rule) rule = HTPicsRule_new();
  if (!text) {
    HTPicsRule_delete(rule, lthd);
    return nullptr;
  }
  removeComments(text);
  RuleParser parser(rule, text, lthd);
  if (!parser.parse()) {
    HTTRACE(kTrace, "PICS........ rule could not be parsed: %s\n", parser.why() ? parser.why() : "");
    if (errorAt && !*errorAt) *errorAt = parser.errorAt();
    HTPicsRule_delete(rule, lthd);
    return nullptr;
  }
  HTPicsRule_makeProtocolRequest(rule);
  if (HTTRACE_ON(kTrace)) HTTRACE(kTrace, "PICS........ parsed %s", HTPicsRule_dump(rule).c_str());
  return rule;
}

// The part of a rule text near its error, for message 953: from the error
// on, at most 40 characters, cut before the third of three blanks in a row.
// Line breaks and tabs count as blanks, so the excerpt stays on one line.
std::string HTPicsRule_errorExcerpt(const char* at) {
  std::string excerpt;
  int blanks = 0;
  for (const char* p = at; *p && excerpt.size() < 40; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    char shown = c <= ' ' ? ' ' : *p;
    // Any other character restarts the count, so "a   b" gives "a" and two blanks, while "a  b" is
    // kept whole.
    blanks = shown == ' ' ? blanks + 1 : 0;
    if (blanks == 3) break;
    excerpt += shown;
  }
  return excerpt;
}
