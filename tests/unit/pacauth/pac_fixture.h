// The base of the pac client tests: a product root, the pac logs in its
// log directory, and every wait of the client side shortened.
#pragma once
#include <gtest/gtest.h>

#include "pac_root.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_timings.h"

namespace qeltest {

class PacFixture : public testing::Test {
 protected:
  void SetUp() override {
    PacTimings& t = pac_timings();
    t.bindingStepMs = 20;
    t.bindingAttempts = 25;
    t.removeStepMs = 10;
    t.removeAttempts = 3;
    t.killGraceMs = 1000;
    t.slotWaitMs = 1500;
    t.sendRetryMs = 20;
    t.sleeperPeriodMs = 100;
    t.timeoutPassMs = 100;
    t.idleSeconds = 0;
    pac_msg_init(logLevel(), root_.logDir().c_str(), "Client", 0);
  }
  void TearDown() override {
    pac_close_logs();
    pac_set_debug_level(1);
    pac_timings() = PacTimings();
  }
  virtual const char* logLevel() const { return "6"; }
  PacRoot root_;
};

}  // namespace qeltest
