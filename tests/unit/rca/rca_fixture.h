// The cache array's test fixture: a fresh configuration manager with the
// "RCA" parser registered and an empty group, freed after the test.
#pragma once
#include <string>

#include "server/rca/rca.h"
#include "server/rca/rca_config.h"
#include "tests/unit/config/config_fixture.h"

namespace qeltest {

class RcaTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    HTRCA_init(lthd);
  }
  void TearDown() override {
    HTRCA_destroy();
    ConfigTest::TearDown();
  }
  // Starts over with a new group; the error lines of a first load of the text.
  std::string loadFresh(const std::string& text) {
    reset();
    HTRCA_init(lthd);
    std::string errors;
    loadText(text, &errors);
    return errors;
  }
};

}  // namespace qeltest
