// Lists: pools of node blocks, insertion places, lookups, iterators, locks,
// destructors and their thread-exit run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/runtime/arena.h"
#include "server/runtime/rt_list.h"
#include "server/runtime/thread_registry.h"

namespace {

int g_items[200];
void* item(int i) { return &g_items[i]; }

std::vector<void*> elements(RtList* list) {
  std::vector<void*> out;
  for (RtListNode* n = listFirstNode(list); n; n = n->next) out.push_back(n->element);
  return out;
}

TEST(RtList, NodesComeFromBlocksOfFiftyFreedOnceOnDelete) {
  long before = listHeapBlocks();
  RtList* list = listNew();
  for (int i = 0; i < 50; ++i) ASSERT_NE(listPushBack(list, item(i)), nullptr);
  EXPECT_EQ(listHeapBlocks() - before, 1);
  EXPECT_EQ(listPoolCount(list), 0);
  listPushBack(list, item(50));  // the 51st takes a second block
  EXPECT_EQ(listHeapBlocks() - before, 2);
  EXPECT_EQ(listPoolCount(list), 49);
  while (listPopFront(list)) {
  }
  EXPECT_EQ(listPoolCount(list), 100);  // nodes never go back to the heap singly
  for (int i = 0; i < 101; ++i) listPushFront(list, item(i));
  EXPECT_EQ(listHeapBlocks() - before, 3);
  listDelete(list);  // ASan reports a block freed twice or lost
  EXPECT_EQ(listHeapBlocks() - before, 0);
}

TEST(RtList, InsertionPlacesAndRemovals) {
  RtList* list = listNew();
  RtListNode* b = listPushBack(list, item(2));
  listInsertAfter(list, item(1), nullptr);   // NULL: at the front
  listInsertBefore(list, item(9), nullptr);  // NULL: at the back
  listInsertBefore(list, item(3), listLastNode(list));
  listInsertAfter(list, item(4), b);
  listPushFront(list, item(0));
  EXPECT_EQ(elements(list), (std::vector<void*>{item(0), item(1), item(2), item(4), item(3), item(9)}));

  RtList* other = listNew();
  RtListNode* foreign = listPushBack(other, item(7));
  EXPECT_EQ(listInsertAfter(list, item(8), foreign), nullptr);  // not in this list
  EXPECT_EQ(listRemoveNode(list, foreign), nullptr);
  EXPECT_EQ(listCount(other), 1);

  EXPECT_EQ(listRemove(list, item(4)), item(4));
  EXPECT_EQ(listRemove(list, item(4)), nullptr);
  EXPECT_EQ(listPopBack(list), item(9));
  EXPECT_EQ(listPopFront(list), item(0));
  EXPECT_EQ(listRemoveNode(list, b), item(2));
  EXPECT_EQ(elements(list), (std::vector<void*>{item(1), item(3)}));
  EXPECT_EQ(listLast(list), item(3));
  listDelete(list);
  listDelete(other);

  RtList* empty = listNew();
  EXPECT_TRUE(listIsEmpty(empty));
  EXPECT_EQ(listPopFront(empty), nullptr);
  EXPECT_EQ(listPopBack(empty), nullptr);
  EXPECT_EQ(listFirst(empty), nullptr);
  EXPECT_EQ(listIndexOf(empty, item(0)), -1);
  EXPECT_EQ(listElementAt(empty, 0), nullptr);
  listDelete(empty);
}

TEST(RtList, Lookups) {
  RtList* list = listNew();
  for (int i = 0; i < 5; ++i) listPushBack(list, item(i));
  listPushBack(list, nullptr);
  EXPECT_EQ(listCount(list), 6);
  EXPECT_EQ(listIndexOf(list, item(3)), 3);
  EXPECT_EQ(listIndexOf(list, nullptr), 5);
  EXPECT_EQ(listIndexOf(list, item(99)), -1);
  EXPECT_EQ(listElementAt(list, 4), item(4));
  EXPECT_EQ(listElementAt(list, 6), nullptr);
  EXPECT_EQ(listElementAt(list, -1), nullptr);
  RtListNode* n = listNodeAt(list, 2);
  EXPECT_EQ(listNodeIndex(list, n), 2);
  EXPECT_EQ(listNodeElement(list, n), item(2));
  EXPECT_EQ(listIterNodeElement(n), item(2));
  EXPECT_EQ(listFindNode(list, item(2)), n);
  EXPECT_EQ(listFirst(list), item(0));
  listDelete(list);
}

TEST(RtList, IteratorsWalkBothWaysAndSurviveRemoval) {
  RtList* list = listNewLocked();
  for (int i = 0; i < 6; ++i) listPushBack(list, item(i));

  std::vector<void*> backward;
  RtListIter* it = listIterLast(list);
  ASSERT_NE(it, nullptr);
  do backward.push_back(listIterElement(it));
  while (listIterPrev(it));
  EXPECT_EQ(listIterElement(it), item(0));  // stays at the first node
  EXPECT_EQ(listIterPrev(it), 0);
  listIterEnd(it);
  EXPECT_EQ(backward, (std::vector<void*>{item(5), item(4), item(3), item(2), item(1), item(0)}));

  // Removing the current node inside the loop (the same thread takes the
  // list lock again) does not lose the way forward.
  it = listIterFirst(list);
  int seen = 0;
  do {
    ++seen;
    if ((listIterElement(it) == item(1)) || (listIterElement(it) == item(2))) listRemove(list, listIterElement(it));
  } while (listIterNext(it));
  listIterEnd(it);
  EXPECT_EQ(seen, 6);
  EXPECT_EQ(elements(list), (std::vector<void*>{item(0), item(3), item(4), item(5)}));

  RtList* empty = listNew();
  it = listIterFirst(empty);
  EXPECT_EQ(listIterElement(it), nullptr);
  EXPECT_EQ(listIterNext(it), 0);
  listIterEnd(it);
  listDelete(empty);
  listDelete(list);
}

TEST(RtList, LockedListAndIteratorKeepOtherThreadsOut) {
  RtList* list = listNewLocked();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([list, t] {
      for (int i = 0; i < 500; ++i) listPushBack(list, item(t));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(listCount(list), 2000);

  RtListIter* it = listIterFirst(list);
  std::atomic<bool> pushed{false};
  std::thread other([&] {
    listPushFront(list, item(9));
    pushed = true;
  });
  sysSleep(30);
  EXPECT_FALSE(pushed.load());
  listIterEnd(it);
  other.join();
  EXPECT_EQ(listFirst(list), item(9));
  listDelete(list);
}

TEST(RtList, AppendMovesNodesAndPool) {
  long before = listHeapBlocks();
  RtList* dst = listNew();
  RtList* src = listNew();
  listPushBack(dst, item(0));
  for (int i = 1; i <= 60; ++i) listPushBack(src, item(i));
  listAppendList(dst, src);
  EXPECT_TRUE(listIsEmpty(src));
  EXPECT_EQ(listPoolCount(src), 0);
  EXPECT_EQ(listCount(dst), 61);
  EXPECT_EQ(listPoolCount(dst), 49 + 40);
  EXPECT_EQ(listElementAt(dst, 60), item(60));
  EXPECT_EQ(listRemove(dst, item(30)), item(30));  // moved nodes belong to dst now
  listDelete(src);
  listDelete(dst);
  EXPECT_EQ(listHeapBlocks() - before, 0);
}

std::atomic<int> g_destroyed{0};
void* countDestroy(void* element) {
  g_destroyed++;
  return element;
}

TEST(RtList, DestroyElements) {
  RtList* list = listNew();
  EXPECT_EQ(listDestroyElements(list), nullptr);  // no destructor
  listPushBack(list, item(1));
  listPushBack(list, nullptr);
  listPushBack(list, item(2));
  g_destroyed = 0;
  listSetDestructor(list, countDestroy);  // not a registry thread: no exit run
  EXPECT_EQ(listDestroyElements(list), item(2));
  EXPECT_EQ(g_destroyed.load(), 2);  // NULL elements are skipped
  EXPECT_EQ(listCount(list), 3);     // and the elements stay
  listSetDestructor(list, nullptr);
  listDelete(list);
  EXPECT_EQ(g_destroyed.load(), 2);
}

// A list whose destructor is set in a registry thread, set twice, then
// set to NULL and back: one exit run, which destroys each element once and
// empties the list, so a later delete destroys nothing again.
void* setDestructorTwice(void* arg) {
  auto* list = static_cast<RtList*>(arg);
  for (int i = 0; i < 3; ++i) listPushBack(list, item(i));
  listSetDestructor(list, countDestroy);
  listSetDestructor(list, countDestroy);
  listSetDestructor(list, nullptr);
  listSetDestructor(list, countDestroy);
  return nullptr;
}

// A list deleted by the thread that set its destructor: the exit run is
// gone with it (ASan reports a run on the freed list).
void* deleteBeforeExit(void*) {
  RtList* list = listNew();
  listPushBack(list, item(5));
  listSetDestructor(list, countDestroy);
  listDelete(list);
  return nullptr;
}

TEST(RtList, ThreadExitRunsTheDestructorOnceAndDeleteRemovesIt) {
  g_destroyed = 0;
  RtList* list = listNewLocked();
  pthread_t t = threadStart(nullptr, setDestructorTwice, list);
  ASSERT_NE(t, THREAD_START_FAILED);
  pthread_join(t, nullptr);
  EXPECT_EQ(g_destroyed.load(), 3);
  EXPECT_TRUE(listIsEmpty(list));
  listDelete(list);
  EXPECT_EQ(g_destroyed.load(), 3);

  g_destroyed = 0;
  t = threadStart(nullptr, deleteBeforeExit, nullptr);
  ASSERT_NE(t, THREAD_START_FAILED);
  pthread_join(t, nullptr);
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST(RtList, ArenaListTakesNodesFromTheThreadArena) {
  std::thread([] {
    long before = listHeapBlocks();
    RtList* list = listNewArenaLocked();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 120; ++i) ASSERT_NE(listPushBack(list, item(i)), nullptr);
    EXPECT_EQ(listHeapBlocks() - before, 0);
    ArenaChunk* chunk = arenaForThread()->first;
    ASSERT_NE(chunk, nullptr);
    auto inArena = [chunk](const void* p) { return p >= chunk->start && p < chunk->start + chunk->size; };
    EXPECT_TRUE(inArena(list));
    EXPECT_TRUE(inArena(listFirstNode(list)));
    RtListIter* it = listIterFirst(list);
    EXPECT_TRUE(inArena(it));
    int n = 0;
    do ++n;
    while (listIterNext(it));
    listIterEnd(it);
    EXPECT_EQ(n, 120);
    listDelete(list);
  }).join();  // the arena goes with the thread
}

}  // namespace
