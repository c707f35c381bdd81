// Service threads the start-up starts: timer, log writer, network monitor
// and control thread, then the health monitor, SNMP and the performance
// monitor. Each entry is a thread function of the thread library.
#pragma once

struct LTHD;

void HTTimer_thread(void* arg);
void HTLog_thread(void* arg);
void NetMonitor(void* arg);
void HTControl_thread(void* arg);
void HTPerfMon_thread(void* arg);
void SNMPThread(void* arg);

// Starts the service threads (exit 1 with message 401 when one cannot be
// started); returns 0.
int HTDaemon_startThreads(LTHD* lthd);
