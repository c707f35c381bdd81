// Dispatch of error replies to the builders the engine registered.
#include "corvlib/errorreply.h"

#include <atomic>

namespace {
std::atomic<HTErrorBuilderFn> g_builder{nullptr};
std::atomic<HT304BuilderFn> g_builder304{nullptr};
}  // namespace

void HTErrorReply_setBuilder(HTErrorBuilderFn builder) { g_builder.store(builder); }
void HTErrorReply_set304Builder(HT304BuilderFn builder) { g_builder304.store(builder); }

int HTErrorReply_send(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  HTErrorBuilderFn b = g_builder.load();
  return b ? b(request, status, message, lthd) : -1;
}

int HTErrorReply_send304(HTRqstObj* request, int64_t lastModified, LTHD* lthd) {
  HT304BuilderFn b = g_builder304.load();
  return b ? b(request, lastModified, lthd) : -1;
}
