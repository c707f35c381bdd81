// Shared pieces of the rating tests: rules parsed from texts, labels read
// for a rule, and a configuration fixture with the content filter's parsers.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvlib/list.h"
#include "server/pics/labels.h"
#include "server/pics/rules.h"
#include "server/sorvel/sorvel.h"
#include "tests/unit/config/config_fixture.h"

namespace qeltest {

struct RuleDeleter {
  void operator()(HTPicsRule* rule) const { HTPicsRule_delete(rule, nullptr); }
};
using RulePtr = std::unique_ptr<HTPicsRule, RuleDeleter>;

// The rule of a text; *errorAt (when given) is the excerpt near the error
// of a text that does not parse, "" when no place is known.
inline RulePtr parseRule(const std::string& text, std::string* excerpt = nullptr) {
  std::string copy = text;
  const char* errorAt = nullptr;
  HTPicsRule* rule = HTPicsRule_parse(nullptr, copy.data(), &errorAt, nullptr);
  if (excerpt) *excerpt = errorAt ? HTPicsRule_errorExcerpt(errorAt) : "";
  return RulePtr(rule);
}

// A rule text of a body: "(PicsRule-1.0 (" body "))".
inline std::string ruleText(const std::string& body) { return "(PicsRule-1.0 (" + body + "))"; }

// Services S (unknown labels pass), T (unknown labels fail) and U, and a
// filter of the pass and block expressions given (either may be empty).
inline std::string servicesRule(const std::string& pass, const std::string& block = "", const std::string& more = "") {
  std::string filter;
  if (!pass.empty()) filter += " pass \"" + pass + "\"";
  if (!block.empty()) filter += " block \"" + block + "\"";
  return ruleText(
      "serviceinfo (name \"http://s.example/v1\" shortname \"S\" unknown \"PASS\") "
      "serviceinfo (name \"http://t.example/v1\" shortname \"T\" unknown \"FAIL\") "
      "serviceinfo (name \"http://u.example/v1\" shortname \"U\" available-with-content \"no\") " +
      more + (filter.empty() ? "" : " filter (" + filter + ")"));
}

// The labels of a text read for the rule.
class Labels {
 public:
  Labels(const HTPicsRule* rule, const std::string& text) : list_(HTPicsLabel_parseFor(rule, text.c_str(), nullptr)) {}
  ~Labels() { HTPicsLabel_deleteList(list_, nullptr); }
  Labels(const Labels&) = delete;
  Labels& operator=(const Labels&) = delete;
  HTList* list() const { return list_; }
  std::vector<HTPicsLabel*> all() const {
    std::vector<HTPicsLabel*> out;
    HTList* cur = list_;
    while (void* o = HTList_nextObject(&cur)) out.push_back(static_cast<HTPicsLabel*>(o));
    return out;
  }

 private:
  HTList* list_;
};

// A configuration test with the content filter's parsers registered after
// the core ones, as the engine's start does.
class SorvelConfigTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    HTPicsLabel_initTypes();
    Sorvel_init(lthd);
  }
  // Starts over with the content filter's parsers, for a test that loads
  // several files in turn.
  void restart() {
    reset();
    Sorvel_init(lthd);
  }
};

}  // namespace qeltest
