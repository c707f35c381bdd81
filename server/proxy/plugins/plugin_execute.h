// Running the plug-in classes of a step for a request, and what the request
// road asks of the classes besides.
#pragma once
#include "server/utils/plugin_step_table.h"

struct LTHD;
struct HTRespStream;

// Runs the classes of a step in configuration order (the runner of
// ApiStep_run, installed at start-up); 200 when a plug-in handled the
// request, another status, or 0.
int ApiClass_runStep(HTApiStep step, LTHD* lthd);

// The request's error depth before the outermost running step raised it:
// error replies the engine sends for a plug-in (forwarded requests, the
// precondition-failed reply) are sent with it, so that they carry a page.
int ApiExecute_outerDepth(LTHD* lthd);

// The translation of the request ended on a Service rule that names a
// plug-in function.
int ApiServiceRuleMatched(LTHD* lthd);
// Stacks the configuration's Transmogrifier classes on the head stream.
HTRespStream* ApiTransmogrifiers_add(HTRespStream* head, LTHD* lthd);
// Stacks the configuration's DataFilter stream on the head stream.
HTRespStream* ApiDataFilter_add(HTRespStream* head, LTHD* lthd);

// The "304 to 200" flag of the request, as the callback table gives it.
int ApiGet304To200(LTHD* lthd);
int ApiSet304To200(int on, LTHD* lthd);
const char* Api304To200Text(LTHD* lthd);
