// The request driver: HTSession serves one client connection on a worker,
// HTHandle one request of it.
#pragma once
#include <stdint.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;

// Worker-pool entry: the first word of the record is the SessionInfo.
// Returns the result of the connection's end of activity.
int HTSession(void* record, LTHD* lthd);
// One request of the connection.
void HTHandle(LTHD* lthd);
// The request steps after the preexit step.
void HTHandle_steps(HTRqstObj* request, LTHD* lthd);
// End of a request; start is the HTTime_now value taken when it began.
void HTHandle_cleanup(LTHD* lthd, int64_t start);
// The running average of a connection's idle gap (milliseconds) after one
// more measured gap: seven eighths of the average and one eighth of the
// measure, so that a steady gap is its own average.
int HTSession_smoothIdleGap(int average, long measured);
// Closes the client socket of the request (once: later calls do nothing).
HT_EXPORT void HTSession_closeSocket(LTHD* lthd);
