// The engine's per-thread component "HTDaemon": makes the STHD of every
// thread and resets it for each request and for the thread.
#pragma once

struct LTHD;

// Registers the component (once, at start-up).
void HTSRegisterDaemon(void);
// The component's callbacks.
void* HTSInitThd(int component, int kind, LTHD* lthd);
void HTSFreeThd(int component, int kind, LTHD* lthd);
void HTSResetThd(int component, int kind, int type, LTHD* lthd);
int HTSUninitThd(int component, int kind, int type, LTHD* lthd);
void HTSResetThdLight(LTHD* lthd);
void HTSResetThdRequest(int kind, LTHD* lthd);
void HTSUninitThdRequest(LTHD* lthd);
void HTSUninitThdConfig(LTHD* lthd);
