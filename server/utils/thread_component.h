// A subsystem's own per-thread component: one record of the subsystem's
// type in the component's word of every LTHD, made when the thread's
// context is created and freed when it ends. The record's member functions
// are the component's callbacks (corvlib/lthd.h gives the pairing rule):
//   beginThread(lthd)   reset for the thread (a connection or a work spell starts)
//   endThread(lthd)     uninit for the thread (it ends)
//   beginRequest(lthd)  reset for a request
//   endRequest(lthd)    uninit at the end of the request
// HTThreadRecord gives all four as doing nothing; a record overrides those
// it needs. Registration happens once, at start-up, before the threads
// that serve requests exist; a thread whose context was made before it has
// no record until its next begin, and of() gives NULL then.
#pragma once
#include <atomic>
#include <new>
#include <type_traits>

#include "corvlib/lthd.h"
#include "corvlib/memory.h"

struct HTThreadRecord {
  void beginThread(LTHD*) {}
  void endThread(LTHD*) {}
  void beginRequest(LTHD*) {}
  void endRequest(LTHD*) {}
};

// A record of one per-request value, set afresh at the start of every request.
template <typename State>
struct HTPerRequest : HTThreadRecord {
  State request;
  void beginRequest(LTHD*) { request = State{}; }
};

template <typename Record>
class HTThreadComponent {
 public:
  // Registers the component under its name (once; later calls do nothing).
  static void registerOnce(const char* name) {
    if (number().load(std::memory_order_acquire) >= 0) return;
    // A record that keeps the base's empty begin or end functions registers
    // no callback for them, so the thread context does not call it for every
    // request.
    int c = HTThreadCtx_register(name, create, destroy, kResets ? reset : nullptr, kUninits ? uninit : nullptr);
    if (c < 0) c = HTThreadCtx_find(name);
    number().store(c, std::memory_order_release);
  }

  // The thread's record, or NULL.
  static Record* of(LTHD* lthd) {
    int c = number().load(std::memory_order_acquire);
    if (!lthd || c < 0) return nullptr;
    return static_cast<Record*>(lthd->component[c]);
  }
  // The per-request value of an HTPerRequest record, or NULL.
  static auto* requestOf(LTHD* lthd) {
    Record* r = of(lthd);
    return r ? &r->request : nullptr;
  }

 private:
  // Whether Record declares the member itself (the base's has its own type).
  template <typename Member>
  static constexpr bool overrides(Member) {
    return !std::is_same_v<Member, void (HTThreadRecord::*)(LTHD*)>;
  }
  static constexpr bool kResets = overrides(&Record::beginThread) || overrides(&Record::beginRequest);
  static constexpr bool kUninits = overrides(&Record::endThread) || overrides(&Record::endRequest);

  static std::atomic<int>& number() {
    static std::atomic<int> c{-1};
    return c;
  }
  static void* create(int, int, LTHD*) {
    auto* r = new (std::nothrow) Record{};
    if (!r) HTMemory_outOfMemory("HTThread", "HTThreadComponent", __LINE__, sizeof(Record));
    return r;
  }
  static void destroy(int, int, LTHD* lthd) { delete of(lthd); }
  static void reset(int, int, int type, LTHD* lthd) {
    Record* r = of(lthd);
    if (!r) return;
    if (type == HT_CTX_REQUEST) {
      r->beginRequest(lthd);
    } else {
      r->beginThread(lthd);
    }
  }
  static int uninit(int, int, int type, LTHD* lthd) {
    Record* r = of(lthd);
    if (!r) return 0;
    if (type == HT_CTX_REQUEST) {
      r->endRequest(lthd);
    } else {
      r->endThread(lthd);
    }
    return 0;
  }
};
