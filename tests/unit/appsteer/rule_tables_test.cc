// The router's rule tables: longest-prefix matches, the owning application
// of a rule, switching applications off and on, and the table limits.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "appsteer_fixture.h"
#include "plugins/appsteer/rule_tables.h"

using appsteertest::RouterTables;

namespace {

// Exercises the rule tables from two sides. Some tests parse a section, which fills the
// context-root and NonQuillonableURI tables, and then query them through decision() and owner();
// slots follow the order of the definitions. LimitsAndArguments calls the table functions directly
// to pin their error codes, relying on SetUp() having created both tables already. The lock and
// the hash table are tested on their own, without the fixture or its global tables.
class RuleTables : public RouterTables {};

// "shopadmin" takes slot 0 and "shop" slot 1: EarNames that are prefixes
// of each other, with nested context roots.
const char kSection[] =
    "<Application> { EarName shopadmin Context-root /shop/admin } "
    "<Application> { EarName shop Context-root /shop Context-root /store NonQuillonableURI /shop/static } "
    "<Application> { EarName wiki Context-root /wiki/ }";

TEST_F(RuleTables, UrisMatchTheLongestRuleOfTheRightApplication) {
  ASSERT_EQ(parse(kSection), 0);
  ASSERT_EQ(gAppTable.count, 3);
  std::string longUri = "/wiki/" + std::string(200, 'x');
  struct Case {
    std::string uri;
    int decision;
    int slot;
  } cases[] = {
      {"/shop/admin/users", 1, 0},
      {"/shop/cart", 1, 1},
      {"/shop", 1, 1},
      {"/store/x", 1, 1},
      {"/shop/static/logo.png", 0, 1},  // a NonQuillonableURI rule wins over its context root
      {"/sho", 0, -3},
      {"/wiki", 0, -3},  // the rule is "/wiki/"
      {"/wiki/Main", 1, 2},
      {longUri, 1, 2},  // a URI over 127 characters still matches its rule
      {"/other", 0, -3},
      {"", 0, -3},
  };
  // decision() asks the NonQuillonableURI table first, while owner() looks only at context roots.
  // That is why "/shop/static/logo.png" gives decision 0 but still belongs to slot 1. A URI
  // without a matching context root has owner -3.
  for (const Case& c : cases) {
    EXPECT_EQ(decision(c.uri), c.decision) << c.uri.substr(0, 40);
    EXPECT_EQ(owner(c.uri), c.slot) << c.uri.substr(0, 40);
  }
}

TEST_F(RuleTables, SwitchingOffOneApplicationLeavesTheOthers) {
  ASSERT_EQ(parse(kSection), 0);
  // Slot 1 owns both /shop and /store, so one call switches off the two roots together.
  ASSERT_EQ(disablePrimaryChain(gCtxRootTable, 1), TWIT_OK);
  EXPECT_EQ(decision("/shop/cart"), 9);
  EXPECT_EQ(decision("/store/x"), 9);
  EXPECT_EQ(decision("/shop/admin/x"), 1);  // "shopadmin" stays on
  EXPECT_EQ(decision("/wiki/x"), 1);
  // A switched-off rule is still found, and still names its application.
  EXPECT_EQ(owner("/shop/cart"), 1);
  // Enabling brings the rules back without another parse, as they were never removed.
  ASSERT_EQ(enablePrimaryChain(gCtxRootTable, 1), TWIT_OK);
  EXPECT_EQ(decision("/shop/cart"), 1);
}

TEST_F(RuleTables, LimitsAndArguments) {
  int rc = 0;
  EXPECT_EQ(initTWIT(2), TWIT_ALREADY_INIT);
  // initTWIT(2) in SetUp() made room for two tables and both are taken, so a third gets no index.
  EXPECT_EQ(createTWIT(&rc), -1);
  EXPECT_EQ(rc, TWIT_NO_STORAGE);
  TWITNode* node = makeTWITNode(&kAppRuleOps, &rc);
  ASSERT_NE(node, nullptr);
  // Primary chains are application slots, 0 to 31, so 32 is the first number refused.
  EXPECT_EQ(insertTWITonPri(gCtxRootTable, node, 32), TWIT_BAD_CHAIN);
  EXPECT_EQ(insertTWITonSec(gCtxRootTable, node, 128), TWIT_BAD_CHAIN);
  EXPECT_EQ(insertTWITonPri(5, node, 0), TWIT_BAD_TABLE);
  EXPECT_EQ(insertTWITonPri(gCtxRootTable, nullptr, 0), TWIT_MISSING);
  // A copy is changed because kAppRuleOps is shared by the other calls.
  TWITOps noFree = kAppRuleOps;
  noFree.freePayload = nullptr;
  EXPECT_EQ(makeTWITNode(&noFree, &rc), nullptr);
  EXPECT_EQ(rc, TWIT_NO_MAKE_OR_FREE);
  EXPECT_EQ(makeTWITNode(nullptr, &rc), nullptr);
  EXPECT_EQ(rc, TWIT_MISSING);
  // None of the inserts accepted the node, so the test still owns it. The payload and the mutex go
  // first, since both are reached through the node.
  kAppRuleOps.freePayload(node->payload);
  ptshim_mutex_destroy(&node->mutex);
  free(node);

  // A compare that cannot compare (a key without a URI) ends the search.
  ASSERT_EQ(parse("<Application> { EarName a Context-root /a }"), 0);
  TWITKey key = {nullptr, nullptr, nullptr};
  // The rule "/a" has two characters and is searched for on secondary chain 2. The function
  // returns 0 for every failure here, and only rc tells them apart.
  EXPECT_EQ(searchSecondaryChain(gCtxRootTable, 2, &kAppRuleOps, &key, &rc), 0);
  EXPECT_EQ(rc, TWIT_MAKE_FAILED);
  TWITOps noCompare = kAppRuleOps;
  noCompare.compare = nullptr;
  // With a URI in the key, the missing compare function is the only thing left to stop the search.
  key.secondary = "/a";
  EXPECT_EQ(searchSecondaryChain(gCtxRootTable, 2, &noCompare, &key, &rc), 0);
  EXPECT_EQ(rc, TWIT_NO_MAKE_OR_FREE);
  EXPECT_EQ(searchSecondaryChain(gCtxRootTable, 200, &kAppRuleOps, &key, &rc), 0);
  EXPECT_EQ(rc, TWIT_BAD_CHAIN);
}

TEST(RWLockTest, WritersExcludeReadersAndEachOther) {
  RWLock lock;
  ASSERT_EQ(rwCreate(&lock), 0);
  long shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        rwWriteLock(&lock);
        // Reading and writing in separate steps makes a lost update visible: two writers inside
        // together could both store the same number, and the total would fall short of 8000.
        long seen = shared;
        shared = seen + 1;
        rwUnlock(&lock);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        rwReadLock(&lock);
        long a = shared;
        long b = shared;
        EXPECT_EQ(a, b);
        rwUnlock(&lock);
      }
    });
  }
  // The threads hold references to locals, so they must finish before the total of 4 x 2000 is
  // read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared, 8000);
  EXPECT_EQ(lock.state, 0);
}

struct Pair {
  int key;
  int value;
};

TEST(HashTableTest, FindsRecordsWithAndWithoutSpareNodes) {
  // Returns 0 for equal keys, as strcmp does, and ignores the value.
  auto equal = [](const void* a, const void* b) {
    return static_cast<const Pair*>(a)->key == static_cast<const Pair*>(b)->key ? 0 : 1;
  };
  auto hash = [](size_t size, const void* k) { return static_cast<size_t>(static_cast<const Pair*>(k)->key) % size; };
  // Six combinations: inserts have to work with no spare nodes and with more than the 100 records
  // need, each with 0, 1 and 3 locks.
  for (int spare : {0, 512}) {
    for (int locks : {0, 1, 3}) {
      HashTable* t = hashCreate(16, equal, hash, locks);
      ASSERT_NE(t, nullptr);
      hashSetSpare(t, spare);
      hashFill(t);
      std::vector<Pair> records;
      // All records are added before the first insert, because a growing vector would move them
      // and leave the addresses given to hashInsert() dangling.
      for (int i = 0; i < 100; ++i) records.push_back({i, i * 7});
      for (Pair& p : records) ASSERT_EQ(hashInsert(t, &p), 1);
      for (int i = 0; i < 100; ++i) {
        // The key carries value 0, so i * 7 can only come from the stored record.
        Pair key{i, 0};
        Pair* found = static_cast<Pair*>(hashFind(t, &key));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->value, i * 7);
      }
      // 1000 % 16 is 8, a bucket that already holds keys such as 8 and 24, so the miss is not
      // simply an empty bucket.
      Pair missing{1000, 0};
      EXPECT_EQ(hashFind(t, &missing), nullptr);
      hashDestroy(t);
    }
  }
}

}  // namespace
