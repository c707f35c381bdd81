// A subsystem's per-thread record through the thread context: what one
// request leaves in it is gone for the next request of the same connection,
// whichever of the begin and end functions the record gives.
#include "server/utils/thread_component.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Only the per-request value, set afresh at each request's start.
struct ValueOnly : HTPerRequest<int> {};
// Cleans up at each request's end, and counts those ends and the
// connections' ends.
struct Ending : HTThreadRecord {
  int value = 0;
  int requestEnds = 0;
  int threadEnds = 0;
  void endRequest(LTHD*) {
    value = 0;
    ++requestEnds;
  }
  void endThread(LTHD*) { ++threadEnds; }
};
// No callbacks at all: the record is only made and freed.
struct Plain : HTThreadRecord {
  int value = 0;
};

using ValueOnlyComponent = HTThreadComponent<ValueOnly>;
using EndingComponent = HTThreadComponent<Ending>;
using PlainComponent = HTThreadComponent<Plain>;

TEST(ThreadComponent, ARequestNeverSeesWhatThePreviousOneLeft) {
  ValueOnlyComponent::registerOnce("test value only");
  EndingComponent::registerOnce("test ending");
  PlainComponent::registerOnce("test plain");
  std::thread([] {
    LTHD* t = HTThreadCtx_setKind(HT_KIND_REQUEST);
    ASSERT_NE(ValueOnlyComponent::of(t), nullptr);
    ASSERT_NE(EndingComponent::of(t), nullptr);
    ASSERT_NE(PlainComponent::of(t), nullptr);
    HTThreadCtx_beginActivity(1, HT_CTX_THREAD, t);  // a connection
    for (int request = 1; request <= 3; ++request) {
      HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
      EXPECT_EQ(*ValueOnlyComponent::requestOf(t), 0) << request;
      EXPECT_EQ(EndingComponent::of(t)->value, 0) << request;
      EXPECT_EQ(EndingComponent::of(t)->requestEnds, request - 1);
      *ValueOnlyComponent::requestOf(t) = 40 + request;
      EndingComponent::of(t)->value = 50 + request;
      // A record without callbacks keeps what its owner puts there.
      PlainComponent::of(t)->value = request;
      HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
      EXPECT_EQ(EndingComponent::of(t)->requestEnds, request);
      EXPECT_EQ(PlainComponent::of(t)->value, request);
    }
    EXPECT_EQ(EndingComponent::of(t)->threadEnds, 0);
    HTThreadCtx_endActivity(1, HT_CTX_THREAD, t);
    EXPECT_EQ(EndingComponent::of(t)->threadEnds, 1);
    HTThreadCtx_exit(HT_KIND_REQUEST, t);
  }).join();
}

}  // namespace
