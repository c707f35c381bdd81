// Service threads the start-up starts: timer, log writer, network monitor
// and control thread, then the health monitor, SNMP and the performance
// monitor. Each entry is a thread function of the thread library; the
// timer thread (HTTimer_thread), the log writer (HTLog_thread), the
// network monitor (NetMonitor) and the SNMP subagent (SNMPThread) are
// declared with their modules.
#pragma once

struct LTHD;

void HTControl_thread(void* arg);
void HTPerfMon_thread(void* arg);

// Starts the service threads (exit 1 with message 401 when one cannot be
// started); returns 0.
int HTDaemon_startThreads(LTHD* lthd);
