// The "HTRequestCore" per-thread component: the request core's own state of
// the request in progress.
#include "server/proxy/request/request_state.h"

#include "server/proxy/request/request_parse.h"
#include "server/utils/thread_component.h"

namespace {

struct CoreRecord : HTPerRequest<HTRequestCoreState> {
  void endRequest(LTHD* lthd) { HTConnToken_clear(lthd); }
};

using Component = HTThreadComponent<CoreRecord>;

}  // namespace

void HTRequestCore_registerContext(void) { Component::registerOnce("HTRequestCore"); }

HTRequestCoreState* HTRequestCore_state(LTHD* lthd) { return Component::requestOf(lthd); }
