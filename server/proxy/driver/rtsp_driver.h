// The RTSP session driver: serves the connections of the RTSP listener on
// workers. A session holds its worker only while it reads and answers what
// has arrived; between messages the connection waits on its select thread.
#pragma once

struct LTHD;

// Worker-pool entry: the first word of the record is the SessionInfo.
// Answers every whole message the connection has sent, then puts the
// connection back on its select thread (PersistTimeout), or ends it at the
// end of its input, an over-long message or an expired wait. Returns the
// result of the end of activity.
int RT_Session(void* record, LTHD* lthd);
// Closes the client socket of the RTSP connection the thread serves (once).
void RT_closeClient(LTHD* lthd);
