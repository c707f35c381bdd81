// The "HTScript" per-thread component: the script-execution state of the
// request in progress.
#include "server/cgi/script_state.h"

#include <unistd.h>

#include "corvlib/list.h"
#include "server/cgi/child_process.h"
#include "server/utils/thread_component.h"

namespace {

struct ScriptRecord : HTPerRequest<HTScriptState> {
  void endRequest(LTHD*) {
    // A script the request started and never closed (a plug-in's) is closed
    // now, and its process given back.
    HTScript_closeRun(&request);
    HTList_delete(request.env.headers);
    request.env.headers = nullptr;
    HTList_delete(request.env.extra);
    request.env.extra = nullptr;
  }
};

using Component = HTThreadComponent<ScriptRecord>;

}  // namespace

void HTScript_registerContext(void) { Component::registerOnce("HTScript"); }

HTScriptState* HTScript_state(LTHD* lthd) { return Component::requestOf(lthd); }

int HTScript_closeRun(HTScriptState* state) {
  if (!state) return 0;
  HTScriptRun& run = state->run;
  int rc = 0;
  if (run.output) {
    // The stream's close gives up the output pipe's read end.
    rc = fclose(run.output) == 0 ? 0 : -1;
    run.output = nullptr;
  }
  for (int* fd : {&run.outRead, &run.inWrite}) {
    if (*fd >= 0) rc = close(*fd) == 0 ? 0 : -1;
    *fd = -1;
  }
  run.pending = nullptr;
  run.pendingLength = 0;
  run.request = nullptr;
  if (state->child > 0) HTChild_release(state->child);
  state->child = -1;
  return rc;
}
