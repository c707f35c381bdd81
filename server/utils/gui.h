// Window output: messages to the server program's notification endpoint.
//
// The server program's "window" is its process id (0 = no window: nothing
// is sent). It listens on a Unix datagram socket named
// "<run dir>/qelproxy-<pid>.win", the run directory coming from
// QELPROXY_RUNDIR (default /tmp). A message is one datagram
// "<number> <wParam> <lParam>\n<UTF-8 text>"; a sent (synchronous)
// message waits for the receiver's one-datagram acknowledgement.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;

// Window message numbers the engine sends.
enum HTWindowMessage {
  HT_WM_PORT = 2024,
  HT_WM_ERROR_TEXT = 2025,
  HT_WM_STARTED = 2028,
  HT_WM_STOP_BEGIN = 2029,
  HT_WM_STOP_END = 2031,
  HT_WM_RESTART = 2035,
  HT_WM_CONFIG_FREED = 2036,
  HT_WM_FORM_RESTART = 2125,
};

// Sets the window handle (the server program's pid; 0 = none).
void HTGui_setWindow(long window);
long HTGui_window(void);
// Socket path of a window's endpoint into buf; returns buf.
char* HTGui_endpointPath(long window, char* buf, unsigned size);

// Posts a message (no wait). 0 when sent or when there is no window.
int HTGui_postMessage(int message, long wParam, long lParam);
// Sends a message with a text and waits for the acknowledgement (at most a
// few seconds). 0 when acknowledged or when there is no window.
int HTGui_sendText(int message, const char* text);
// Posts 2024 with the port, then 2028.
void HTGui_postPort(int port);
// Formats a message (positional conversions allowed), writes it to the
// error log and standard error and sends it to the window as 2025.
HT_EXPORT void HTGui_errorMessage(const char* format, LTHD* lthd, ...);
