// The "HTAuth" per-thread component: the access-control state of the
// request in progress.
#include "server/auth/access_state.h"

#include "server/utils/thread_component.h"

namespace {

using Component = HTThreadComponent<HTPerRequest<HTAARequestState>>;

}  // namespace

void HTAA_registerContext(void) { Component::registerOnce("HTAuth"); }

HTAARequestState* HTAA_requestState(LTHD* lthd) { return Component::requestOf(lthd); }
