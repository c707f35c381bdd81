// Interned tokens.
#include "corvlib/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Token, InternedOnceWithoutRegardToCase) {
  HTToken html = HTToken_for("TEXT/HTML");
  EXPECT_EQ(html, HTToken_html());
  EXPECT_STREQ(HTToken_text(html), "text/html");  // the well-known spelling
  EXPECT_EQ(HTToken_for("text/x-SSI-html"), HTToken_ssi());
  EXPECT_STREQ(HTToken_text(HTToken_ssi()), "text/x-ssi-html");
  EXPECT_STREQ(HTToken_text(HTToken_plain()), "text/plain");
  EXPECT_NE(HTToken_html(), HTToken_plain());

  std::string text = "Application/X-Qel-Test";
  HTToken t = HTToken_for(text.c_str());
  text.assign("overwritten, the token keeps its copy");
  EXPECT_STREQ(HTToken_text(t), "Application/X-Qel-Test");  // first spelling kept
  EXPECT_EQ(HTToken_for("application/x-qel-test"), t);
  EXPECT_NE(HTToken_for("application/x-qel-test2"), t);                // a longer text
  EXPECT_NE(HTToken_for("application/x-qel-tes"), t);                  // a prefix
  EXPECT_NE(HTToken_for("text/html; charset=utf-8"), HTToken_html());  // taken as it is
  EXPECT_NE(HTToken_for(" text/html"), HTToken_html());
  EXPECT_STREQ(HTToken_text(HTToken_for("")), "");
  EXPECT_EQ(HTToken_for(nullptr), nullptr);
  EXPECT_EQ(HTToken_text(nullptr), nullptr);
}

TEST(Token, SameTokenFromEveryThread) {
  // Threads race to intern the same new texts (in different cases) while
  // others look them up; every thread must come back with the same pointer.
  constexpr int kThreads = 8, kTexts = 500;
  std::vector<std::vector<HTToken>> got(kThreads, std::vector<HTToken>(kTexts));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kTexts; ++i) {
        std::string text = (t % 2 ? "X-RACE/" : "x-race/") + std::to_string(i);
        got[t][i] = HTToken_for(text.c_str());
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_NE(got[0][i], nullptr);
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]) << "text " << i;
    EXPECT_EQ(HTToken_for(("x-Race/" + std::to_string(i)).c_str()), got[0][i]);
  }
}

}  // namespace
