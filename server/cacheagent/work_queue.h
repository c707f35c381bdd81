// The cache agent's work queue: URLs waiting to be fetched, dealt out to 20
// sub-lists in turn and taken one sub-list after the other, so that the
// queue is first-in first-out within a sub-list but not over all of it
// (URLs added as 1, 2, ..., 40 come out as 1, 21, 2, 22, ...). Every
// operation takes the queue's lock.
#pragma once

struct HTList;
struct MutexObject;
class CAURL;

#define CA_QUEUE_LISTS 20

class CAQueue {
 public:
  explicit CAQueue(bool locking);
  // URLs still queued must have been taken out first.
  ~CAQueue();
  CAQueue(const CAQueue&) = delete;
  CAQueue& operator=(const CAQueue&) = delete;

  // The queue takes the URL.
  void add(CAURL* url);
  // The next URL (the caller owns it), or NULL when the queue is empty.
  CAURL* take();
  bool isEmpty();
  int count();  // URLs in the queue now
  int total();  // URLs ever added

 private:
  struct Guard;
  HTList* heads[CA_QUEUE_LISTS];
  HTList* tails[CA_QUEUE_LISTS];
  MutexObject* lock;
  int count_ = 0;
  int total_ = 0;
  int nextTake = 0;
  int nextAdd = 0;
};

// The queue the workers take from and the parsers add to (made by main).
void CAQueue_setShared(CAQueue* queue);
CAQueue* CAQueue_shared(void);
