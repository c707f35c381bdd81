// Threads started through the registry and their exit handlers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "server/runtime/mutex_objects.h"
#include "server/runtime/thread_registry.h"

namespace {

// What the handlers of one test wrote, in order.
std::mutex g_logMutex;
std::string g_log;

void record(const char* text) {
  std::lock_guard<std::mutex> held(g_logMutex);
  g_log += text;
}

void logHandler(void* text) { record(static_cast<const char*>(text)); }

// Runs body on a registry thread, waits for it to end, and returns what it
// and its handlers logged.
std::string logOfThread(ThreadFn body) {
  g_log.clear();
  pthread_t t = threadStart(nullptr, body, nullptr);
  EXPECT_NE(t, THREAD_START_FAILED);
  if (t != THREAD_START_FAILED) pthread_join(t, nullptr);
  return g_log;
}

void* registerOwnHandlers(void*) {
  pthread_t self = pthread_self();
  EXPECT_EQ(threadAtExit(self, logHandler, const_cast<char*>("c5 "), 5), 0);
  EXPECT_EQ(threadAtExit(self, logHandler, const_cast<char*>("a1 "), 1), 0);
  EXPECT_EQ(threadAtExit(self, logHandler, const_cast<char*>("d5 "), 5), 0);
  EXPECT_EQ(threadAtExit(self, logHandler, const_cast<char*>("b3 "), 3), 0);
  EXPECT_EQ(threadAtExit(self, logHandler, const_cast<char*>("gone "), 2), 0);
  EXPECT_EQ(threadAtExitRemove(logHandler, const_cast<char*>("gone ")), 1);
  record("body ");
  return nullptr;
}

TEST(ThreadRegistry, ExitHandlersRunInPriorityOrderAfterTheBody) {
  EXPECT_EQ(logOfThread(registerOwnHandlers), "body a1 b3 c5 d5 ");
}

// A handler that adds a handler for its own thread and removes another one
// (as a list destructor deleting another list does) must not deadlock.
void nestedHandler(void*) {
  record("outer ");
  threadAtExit(pthread_self(), logHandler, const_cast<char*>("added "), 0);
  threadAtExitRemove(logHandler, const_cast<char*>("removed "));
}

void* registerNested(void*) {
  threadAtExit(pthread_self(), nestedHandler, nullptr, 1);
  threadAtExit(pthread_self(), logHandler, const_cast<char*>("removed "), 2);
  threadAtExit(pthread_self(), logHandler, const_cast<char*>("kept "), 3);
  return nullptr;
}

TEST(ThreadRegistry, HandlersMayRegisterAndRemoveHandlers) {
  EXPECT_EQ(logOfThread(registerNested), "outer added kept ");
}

std::atomic<bool> g_go{false};
std::atomic<int> g_finished{0};

void* waitForGo(void*) {
  while (!g_go.load()) sysSleep(1);
  return nullptr;
}

void countFinished(void*) { g_finished++; }

TEST(ThreadRegistry, ManyThreadsGrowTheRegistryAndHandlersFollowTheirThread) {
  // More threads alive at once than one step of slots, with handlers
  // registered from outside the threads.
  constexpr int kThreads = 40;
  g_go = false;
  g_finished = 0;
  std::vector<pthread_t> threads;
  for (int i = 0; i < kThreads; ++i) {
    pthread_t t = threadStartDefault(waitForGo, nullptr);
    ASSERT_NE(t, THREAD_START_FAILED);
    ASSERT_EQ(threadAtExit(t, countFinished, nullptr, 10), 0);
    threads.push_back(t);
  }
  EXPECT_EQ(g_finished.load(), 0);
  g_go = true;
  for (int i = 0; i < 10000 && g_finished.load() < kThreads; ++i) sysSleep(1);
  EXPECT_EQ(g_finished.load(), kThreads);
  // A handler for a thread the registry did not start, or for one that has
  // ended, could never run and is refused.
  EXPECT_EQ(threadAtExit(pthread_self(), logHandler, nullptr, 1), -1);
  EXPECT_EQ(threadAtExit(threads[0], logHandler, nullptr, 1), -1);
  EXPECT_EQ(threadStart(nullptr, nullptr, nullptr), THREAD_START_FAILED);
}

}  // namespace
