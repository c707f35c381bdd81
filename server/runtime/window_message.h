// Window messages between processes: the server program's "window" is its
// process id, and its notification endpoint a Unix datagram socket named
// "<run dir>/qelproxy-<pid>.win", the run directory coming from
// QELPROXY_RUNDIR (default /tmp). A message is one datagram
// "<number> <wParam> <lParam>\n<UTF-8 text>"; a sent (synchronous) message
// waits for the receiver's one-datagram acknowledgement, which it sends to
// the sender's own (abstract) address.
//
// Used by the engine's window output, by the server program for its own
// endpoint and by the service helper, which sends the server program its
// stop message. Plain POSIX, no other module of the system below it.
#pragma once

// Writes the endpoint path of a window (a pid) into buf; returns buf.
char* HTWindow_endpointPath(long window, char* buf, unsigned size);

// Sends one message to a window. With ackWaitMs >= 0 the call waits that
// long for the acknowledgement (a sent message); below 0 it only posts.
// 0 when delivered (and acknowledged), -1 with errno set otherwise
// (ETIMEDOUT when no acknowledgement came).
int HTWindow_send(long window, int message, long wParam, long lParam, const char* text, int ackWaitMs);
