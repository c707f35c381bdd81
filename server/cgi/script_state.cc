// The "HTScript" per-thread component: the script-execution state of the
// request in progress.
#include "server/cgi/script_state.h"

#include "corvlib/list.h"
#include "server/utils/thread_component.h"

namespace {

struct ScriptRecord : HTPerRequest<HTScriptState> {
  void endRequest(LTHD*) {
    HTList_delete(request.env.extra);
    request.env.extra = nullptr;
  }
};

using Component = HTThreadComponent<ScriptRecord>;

}  // namespace

void HTScript_registerContext(void) { Component::registerOnce("HTScript"); }

HTScriptState* HTScript_state(LTHD* lthd) { return Component::requestOf(lthd); }
