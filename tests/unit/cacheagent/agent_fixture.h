// The cache agent's process-wide state set up afresh for each test: the
// settings back to their defaults, an empty shared queue and visited table,
// host hits at 0, and configuration files written into a scratch directory.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_server.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_url.h"
#include "server/cacheagent/work_queue.h"

namespace catest {

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caConfig().reset();
    CAHosts().reset();
    queue = new CAQueue(true);
    CAQueue_setShared(queue);
    CAVisited_create();
    CAVisited_flush();
  }
  void TearDown() override {
    drain();
    CAQueue_setShared(nullptr);
    delete queue;
    CAVisited_flush();
    caConfig().reset();
  }

  // Loads a configuration text as the agent's only file: 1 on success.
  int load(const std::string& text, const std::string& name = "qelproxy.conf") {
    return caConfig().load(queue, dir.write(name, text).c_str());
  }
  // The texts of the queued URLs in the order the workers would take them
  // (the queue is emptied).
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (CAURL* u = queue->take()) {
      out.emplace_back(u->text());
      delete u;
    }
    return out;
  }

  qeltest::TempDir dir;
  CAQueue* queue = nullptr;
};

}  // namespace catest
