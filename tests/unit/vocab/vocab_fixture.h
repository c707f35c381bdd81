// The directive-vocabulary tests: each case is a configuration file loaded
// through the real reader and configuration manager, the fields it must
// set and the message it must log.
#pragma once
#include <functional>
#include <string>

#include "../config/config_fixture.h"
#include "corvlib/libconfig.h"

namespace qeltest {

struct Case {
  const char* text;                          // the file
  std::function<void(HTConfigData*)> check;  // what the load must have set
  const char* message = nullptr;             // logged once with the line's place; none: no refusal at all
};

inline HTRuntimeConfig& R(HTConfigData* c) { return c->libConfig->runtime; }

class VocabTest : public ConfigTest {
 protected:
  // A first load of the case's file.
  void run(const Case& c) {
    SCOPED_TRACE(c.text);
    reset();
    std::string errors;
    HTConfigData* config = loadText(c.text, &errors);
    ASSERT_NE(config, nullptr);
    expectMessages(errors, c.message);
    c.check(config);
  }
  void runAll(std::initializer_list<Case> cases) {
    for (const Case& c : cases) run(c);
  }
  // Refusals: messages with the place of their line, apart from the
  // notices for deprecated names (which still apply).
  static int refusals(const std::string& errors) {
    return occurrences(errors, "Config...... at line") - occurrences(errors, "\" is not supported.");
  }
  // Every directive was claimed; the expected refusal (if any) was logged
  // once, and nothing else was refused.
  static void expectMessages(const std::string& errors, const char* message) {
    EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
    if (message) {
      EXPECT_EQ(occurrences(errors, message), 1) << errors;
      EXPECT_EQ(refusals(errors), 1) << errors;
    } else {
      EXPECT_EQ(refusals(errors), 0) << errors;
    }
  }
};

}  // namespace qeltest
