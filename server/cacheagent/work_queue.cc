// The work queue of 20 sub-lists.
#include "server/cacheagent/work_queue.h"

#include <atomic>

#include "corvlib/list.h"
#include "server/runtime/mutex_objects.h"

namespace {

// Keeps waiting URLs in linked lists, each with a head node that carries no URL and a pointer to
// its last node. add deals URLs out by nextAdd, while take stays on the list at nextTake until it
// is empty and then looks further. Guard holds the mutex for the length of an operation and does
// nothing for a queue made without locking.
std::atomic<CAQueue*> g_shared{nullptr};

}  // namespace

struct CAQueue::Guard {
  MutexObject* m;
  explicit Guard(MutexObject* mutex) : m(mutex) {
    if (m) mutexLock(m);
  }
  ~Guard() {
    if (m) mutexUnlock(m);
  }
};

CAQueue::CAQueue(bool locking) : lock(locking ? mutexCreate() : nullptr) {
  for (int i = 0; i < CA_QUEUE_LISTS; ++i) {
    heads[i] = HTList_new();
    tails[i] = heads[i];
  }
}

CAQueue::~CAQueue() {
  for (HTList* head : heads) HTList_delete(head);
  mutexDestroy(lock);
}

void CAQueue::add(CAURL* url) {
  Guard g(lock);
  const int i = nextAdd;
  nextAdd = i + 1 == CA_QUEUE_LISTS ? 0 : i + 1;
  tails[i] = HTList_addObject(tails[i], url);
  ++count_;
  ++total_;
}

CAURL* CAQueue::take() {
  Guard g(lock);
  for (int step = 0; step < CA_QUEUE_LISTS; ++step) {
    const int i = (nextTake + step) % CA_QUEUE_LISTS;
    HTList* node = heads[i]->next;
    if (!node) continue;
    heads[i]->next = node->next;
    // When the last node leaves, the tail goes back to the head node; otherwise the next add would
    // append to a freed node.
    if (tails[i] == node) tails[i] = heads[i];
    --count_;
    auto* url = static_cast<CAURL*>(node->object);
    HTList_freeNode(node);
    nextTake = i;
    return url;
  }
  nextAdd = nextTake = 0;
  return nullptr;
}

bool CAQueue::isEmpty() {
  Guard g(lock);
  return count_ == 0;
}

int CAQueue::count() {
  Guard g(lock);
  return count_;
}

int CAQueue::total() {
  Guard g(lock);
  return total_;
}

void CAQueue_setShared(CAQueue* queue) { g_shared.store(queue); }

CAQueue* CAQueue_shared(void) { return g_shared.load(); }
