// HTAssoc, HTBTree and HTHashTable.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvlib/assoc.h"
#include "corvlib/btree.h"
#include "corvlib/hashtable.h"
#include "corvlib/htstring.h"

namespace {

// Exercises three containers through their C-style functions: an ordered list of name and value
// texts, a sorted tree of caller elements, and a hash table with a fixed bucket count. Each test
// creates its own container, changes it step by step and deletes it at the end, so later
// expectations depend on the calls before them. The contracts checked are mainly result codes,
// ordering and ownership. The list copies its texts, while the tree and the table keep the
// caller's pointers and release elements only through a function passed in at deletion.
TEST(Assoc, ExactAndPrefixLookupOfProtectionKeys) {
  HTAssoc* keys = HTAssoc_new();
  // Keys of a protection setup as written.
  HTAssoc_add(keys, "ServerId", "Restricted");
  HTAssoc_add(keys, "PasswdFile", "/etc/qel/users");
  HTAssoc_add(keys, "GroupFile", "/etc/qel/groups");
  // "server" is a prefix of "ServerId" and the exact name of this entry, so the prefix and exact
  // lookups below must give different answers for it.
  HTAssoc_add(keys, "Server", "second");  // same prefix, later in the list

  EXPECT_STREQ(HTAssoc_lookupPrefix(keys, "passw"), "/etc/qel/users");
  EXPECT_STREQ(HTAssoc_lookupPrefix(keys, "PASSWDFILE"), "/etc/qel/users");
  EXPECT_STREQ(HTAssoc_lookupPrefix(keys, "server"), "Restricted");  // first in order
  EXPECT_EQ(HTAssoc_lookupPrefix(keys, "PasswdFileX"), nullptr);     // longer than the key
  EXPECT_EQ(HTAssoc_lookupPrefix(keys, "asswd"), nullptr);           // not a prefix
  // An empty text is formally a prefix of every key; it must find nothing rather than the first
  // entry.
  EXPECT_EQ(HTAssoc_lookupPrefix(keys, ""), nullptr);
  EXPECT_EQ(HTAssoc_lookupPrefix(keys, nullptr), nullptr);

  EXPECT_EQ(HTAssoc_lookup(keys, "passw"), nullptr);  // exact lookup is exact
  EXPECT_STREQ(HTAssoc_lookup(keys, "server"), "second");
  EXPECT_STREQ(HTAssoc_lookup(keys, "groupfile"), "/etc/qel/groups");
  HTAssoc_delete(keys);
}

TEST(Assoc, OwnsCopiesKeepsOrderAndReplaces) {
  HTAssoc* headers = HTAssoc_new();
  std::string name = "Location:", value = "http://a/";
  HTAssoc_add(headers, name.c_str(), value.c_str());
  // The new texts have the same length as the old ones, so they overwrite the very buffers that
  // were passed to the list.
  name.assign("XXXXXXXXX");
  value.assign("YYYYYYYYY");  // the list must not see the caller's buffers
  HTAssoc_add(headers, "Set-Cookie:", "a=1");
  HTAssoc_add(headers, "Set-Cookie:", "b=2");
  HTAssoc_add(headers, "X-Empty:", nullptr);
  const char* kept = HTAssoc_lookup(headers, "location:");
  for (int i = 0; i < 100; ++i) HTAssoc_add(headers, "Filler:", "x");  // the vector grows
  EXPECT_STREQ(kept, "http://a/");                                     // earlier results stay valid
  EXPECT_STREQ(HTAssoc_lookup(headers, "X-EMPTY:"), "");

  // Replace changes the value of the first match only and keeps its place and spelling; a name not
  // in the list is appended. The count is therefore 4 entries + 100 fillers + "Via:" = 105, with
  // "Via:" at index 104.
  HTAssoc_replace(headers, "SET-COOKIE:", "c=3");
  HTAssoc_replace(headers, "Via:", "1.1 qel");
  EXPECT_EQ(HTAssoc_count(headers), 105);
  EXPECT_STREQ(HTAssoc_name(headers, 1), "Set-Cookie:");  // spelling as added
  EXPECT_STREQ(HTAssoc_value(headers, 1), "c=3");
  EXPECT_STREQ(HTAssoc_value(headers, 2), "b=2");
  EXPECT_STREQ(HTAssoc_name(headers, 104), "Via:");
  EXPECT_EQ(HTAssoc_name(headers, 105), nullptr);
  EXPECT_EQ(HTAssoc_value(headers, -1), nullptr);
  HTAssoc_delete(headers);
  HTAssoc_delete(nullptr);
}

TEST(Assoc, HeaderLookupIgnoresCaseAndTheColon) {
  HTAssoc* headers = HTAssoc_new();
  HTAssoc_add(headers, "Content-Length:", "42");
  HTAssoc_add(headers, "connection", "close");
  HTAssoc_add(headers, "Content-Length:", "7");  // a second line: the first wins
  HTAssoc_add(headers, ":", "bare");
  EXPECT_STREQ(HTAttr_value(headers, "Content-Length:"), "42");
  EXPECT_STREQ(HTAttr_value(headers, "CONTENT-LENGTH"), "42");
  EXPECT_STREQ(HTAttr_value(headers, "Connection:"), "close");
  EXPECT_EQ(HTAttr_value(headers, "Content-Len"), nullptr);  // whole names only
  EXPECT_EQ(HTAttr_value(headers, "Content-Length::"), nullptr);
  EXPECT_STREQ(HTAttr_value(headers, ""), "bare");  // the empty name of ":"
  EXPECT_EQ(HTAttr_value(headers, nullptr), nullptr);
  EXPECT_EQ(HTAttr_value(nullptr, "Connection:"), nullptr);
  HTAssoc_delete(headers);
}

// The user text is borrowed, not owned. The line number takes no part in the ordering, so it can
// tell apart two entries with equal users.
struct Entry {
  const char* user;
  int line;
};

int byUser(const void* a, const void* b) {
  return strcmp(static_cast<const Entry*>(a)->user, static_cast<const Entry*>(b)->user);
}

TEST(BTree, OrderFindDuplicatesWalkAndDelete) {
  HTBTree* tree = HTBTree_create(byUser);
  const char* users[] = {"mia", "Bob", "zoe", "bob", "al", "mia"};
  // The second "mia" is accepted as well: equal elements are kept side by side, not merged or
  // refused.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(HTBTree_insert(tree, new Entry{users[i], i}), 1);
  EXPECT_EQ(HTBTree_insert(tree, nullptr), 0);
  EXPECT_EQ(HTBTree_count(tree), 6);

  Entry probe{"mia", -1};
  auto* found = static_cast<Entry*>(HTBTree_find(tree, &probe));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->line, 0);  // the first of two equal users
  probe.user = "Mia";
  EXPECT_EQ(HTBTree_find(tree, &probe), nullptr);  // byte order: case matters

  std::vector<std::string> order;
  EXPECT_EQ(HTBTree_walk(
                tree,
                [](void* e, void* arg) {
                  static_cast<std::vector<std::string>*>(arg)->push_back(static_cast<Entry*>(e)->user);
                  return 0;
                },
                &order),
            6);
  // Byte order puts upper case first, so "Bob" precedes "al", and the equal users stay next to
  // each other.
  EXPECT_EQ(order, (std::vector<std::string>{"Bob", "al", "bob", "mia", "mia", "zoe"}));

  // A non-zero result stops the walk.
  EXPECT_EQ(HTBTree_walk(
                tree, [](void* e, void*) { return strcmp(static_cast<Entry*>(e)->user, "bob") == 0 ? 1 : 0; }, nullptr),
            3);

  // Elements inserted during a walk after the current one are visited.
  static Entry late{"zz-late", 99};
  struct Walk {
    HTBTree* tree;
    int seen;
  } walk{tree, 0};
  HTBTree_walk(
      tree,
      [](void* e, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        // "al" is the second element and "zz-late" sorts after "zoe", so the new element still
        // lies ahead of the walk: 6 + 1 = 7 visits. The lambda can name the static entry without a
        // capture, which it needs to convert to a plain function pointer.
        if (strcmp(static_cast<Entry*>(e)->user, "al") == 0) HTBTree_insert(w->tree, &late);
        ++w->seen;
        return 0;
      },
      &walk);
  EXPECT_EQ(walk.seen, 7);
  probe.user = "zz-late";
  EXPECT_EQ(HTBTree_find(tree, &probe), &late);

  // Delete hands every element to the free function (the static one is
  // counted, not freed).
  static int freed;
  // Reset here because a static keeps its value if the test is run again in the same process.
  freed = 0;
  HTBTree_delete(tree, [](void* e) {
    if (e != &late) delete static_cast<Entry*>(e);
    ++freed;
  });
  EXPECT_EQ(freed, 7);
  EXPECT_EQ(HTBTree_create(nullptr), nullptr);
  HTBTree_delete(nullptr, nullptr);
}

TEST(HashTable, TextKeysWithFixedBuckets) {
  HTHashTable* t = HTHashTable_create(37, nullptr, nullptr, 0);
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back("/etc/qel/pw" + std::to_string(i));
  // The table stores these pointers themselves, so all paths are built first: growing the vector
  // later could move the strings. Key and value are the same address, which the walk below relies
  // on. With 200 keys in 37 buckets, at least one bucket holds six or more.
  for (auto& p : paths) EXPECT_EQ(HTHashTable_add(t, p.c_str(), p.data()), 1);
  EXPECT_EQ(HTHashTable_count(t), 200);

  std::string probe = "/etc/qel/pw17";  // another buffer, same text
  EXPECT_EQ(HTHashTable_lookup(t, probe.c_str()), paths[17].data());
  // A refused add leaves the old value in place, as the removal below shows by returning the
  // original pointer.
  EXPECT_EQ(HTHashTable_add(t, probe.c_str(), probe.data()), 0);  // already there
  EXPECT_EQ(HTHashTable_lookup(t, "/ETC/QEL/PW17"), nullptr);     // byte comparison
  EXPECT_EQ(HTHashTable_remove(t, probe.c_str()), paths[17].data());
  EXPECT_EQ(HTHashTable_remove(t, probe.c_str()), nullptr);
  EXPECT_EQ(HTHashTable_lookup(t, probe.c_str()), nullptr);
  EXPECT_EQ(HTHashTable_lookup(t, "/etc/qel/pw18"), paths[18].data());  // bucket neighbours intact
  EXPECT_EQ(HTHashTable_count(t), 199);
  EXPECT_EQ(HTHashTable_add(t, nullptr, probe.data()), -1);
  // Lookup reports a missing key as null, so a stored null value could not be told from a miss.
  EXPECT_EQ(HTHashTable_add(t, "k", nullptr), -1);

  // The step-by-step walk sees every entry once, with its key.
  std::set<std::string> seen;
  HTHashWalk* w = HTHashTable_walkStart(t);
  const void* key = nullptr;
  while (void* v = HTHashTable_walkNext(w, &key)) {
    EXPECT_EQ(key, v);
    EXPECT_TRUE(seen.insert(static_cast<const char*>(v)).second);
  }
  EXPECT_EQ(HTHashTable_walkNext(w, &key), nullptr);
  HTHashTable_walkEnd(w);
  EXPECT_EQ(seen.size(), 199u);
  EXPECT_EQ(seen.count("/etc/qel/pw17"), 0u);

  EXPECT_EQ(HTHashTable_walk(
                t, [](const void*, void*, void*) { return 1; }, nullptr),
            1);
  // No free function is given, because the values belong to the vector of paths.
  HTHashTable_clear(t, nullptr);
  EXPECT_EQ(HTHashTable_count(t), 0);
  EXPECT_EQ(HTHashTable_lookup(t, "/etc/qel/pw18"), nullptr);
  HTHashTable_destroy(t, nullptr);
}

TEST(HashTable, CallerKeysLimitAndFreeingValues) {
  // Keyed by message id, hashed by id modulo the bucket count.
  auto compare = [](const void* a, const void* b) {
    // Zero means the same key. The ids used here are small, so the difference fits an int.
    return static_cast<int>(reinterpret_cast<uintptr_t>(a) - reinterpret_cast<uintptr_t>(b));
  };
  auto hash = [](const void* k, unsigned int n) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(k) % n);
  };
  HTHashTable* t = HTHashTable_create(7, compare, hash, 1);
  HTHashTable_setLimit(t, 3);
  // The ids are numbers dressed as pointers. They are never dereferenced, which works only because
  // both callbacks convert them back to integers.
  auto id = [](uintptr_t n) { return reinterpret_cast<const void*>(n); };
  EXPECT_EQ(HTHashTable_add(t, id(1), strdup("one")), 1);
  // 1, 8 and 15 all leave remainder 1 modulo 7, so the three entries share one bucket and removing
  // id 1 later must not lose the other two.
  EXPECT_EQ(HTHashTable_add(t, id(8), strdup("eight")), 1);  // same bucket as 1
  EXPECT_EQ(HTHashTable_add(t, id(15), strdup("fifteen")), 1);
  char* refused = strdup("four");
  EXPECT_EQ(HTHashTable_add(t, id(4), refused), -1);  // limit
  // A refused add does not take ownership, so the caller still has to free the value.
  free(refused);
  EXPECT_STREQ(static_cast<char*>(HTHashTable_lookup(t, id(8))), "eight");
  // Remove hands the value back to the caller, who frees it; the table drops to two entries, below
  // its limit of three.
  free(HTHashTable_remove(t, id(1)));
  EXPECT_STREQ(static_cast<char*>(HTHashTable_lookup(t, id(15))), "fifteen");
  EXPECT_EQ(HTHashTable_add(t, id(4), strdup("four")), 1);  // room again
  HTHashTable_destroy(t, free);                             // ASan's leak check sees the rest freed
}

TEST(HashTable, ConcurrentAddsOfTheSameKeysHaveOneWinnerEach) {
  HTHashTable* visited = HTHashTable_create(1009, nullptr, nullptr, 1);
  constexpr int kThreads = 8, kUrls = 2000;
  std::vector<int> wins(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes only its own element of wins, so the counters need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUrls; ++i) {
        std::string url = "http://h/" + std::to_string(i);
        // Only a shortcut: another thread may add the same key between this lookup and the add, so
        // the result of the add decides who won.
        if (HTHashTable_lookup(visited, url.c_str())) continue;
        // The key must outlive this iteration's string. One heap copy serves as key and value, so
        // freeing the value at the end releases both.
        char* copy = strdup(url.c_str());
        if (HTHashTable_add(visited, copy, copy) == 1) {
          ++wins[t];
        } else {
          free(copy);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int w : wins) total += w;
  // A smaller total would mean a lost add, a larger one that two threads both won the same key.
  EXPECT_EQ(total, kUrls);
  EXPECT_EQ(HTHashTable_count(visited), kUrls);
  HTHashTable_destroy(visited, free);
}

}  // namespace
