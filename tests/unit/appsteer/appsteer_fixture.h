// Fresh rule tables and an empty application table for each test of the
// application router's modules.
#pragma once
#include <gtest/gtest.h>

#include "plugins/appsteer/app_config.h"
#include "plugins/appsteer/rule_tables.h"

namespace appsteertest {

class RouterTables : public ::testing::Test {
 protected:
  void SetUp() override {
    termTWIT();
    ASSERT_EQ(initTWIT(2), TWIT_OK);
    int rc = 0;
    gCtxRootTable = createTWIT(&rc);
    gNonQuillonableTable = createTWIT(&rc);
    ASSERT_EQ(gCtxRootTable, 0);
    ASSERT_EQ(gNonQuillonableTable, 1);
    ASSERT_EQ(initAppSteerParser(), 0);
  }
  void TearDown() override {
    freeAppSteerParser();
    termTWIT();
  }

  static int parse(const std::string& text) { return parseAppSteerSection(text.data(), text.size()); }

  // The offload decision for a URI: 1 offloaded, 0 not, 9 its application
  // is switched off.
  static int decision(const std::string& uri) {
    int rc = 0, at = 0;
    if (twitLongestMatch(gNonQuillonableTable, uri.c_str(), &kAppRuleOps, &rc, &at)) return 0;
    if (!twitLongestMatch(gCtxRootTable, uri.c_str(), &kAppRuleOps, &rc, &at)) return 0;
    return rc == TWIT_SWITCHED_OFF ? 9 : 1;
  }

  static int owner(const std::string& uri) {
    int rc = 0, at = 0;
    return twitOwningSlot(gCtxRootTable, uri.c_str(), &kAppRuleOps, &rc, &at);
  }
};

}  // namespace appsteertest
