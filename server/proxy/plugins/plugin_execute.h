// The step runner's view for the operations it runs on a plug-in's behalf.
#pragma once

struct LTHD;

// The request's error depth before the outermost running step raised it:
// error replies the engine sends for a plug-in (forwarded requests, the
// precondition-failed reply) are sent with it, so that they carry a page.
int ApiExecute_outerDepth(LTHD* lthd);
