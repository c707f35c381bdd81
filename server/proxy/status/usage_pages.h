// The server's Usage pages: activity (Initial, Detail), network (Netstat),
// the rings of recent log lines (Logs, eventlog, proxylog), and the pages
// that tie the others together (Unknown, Blank, List, Frame). Each writes
// its body into the request's status stream; the dispatcher of
// status_pages.h adds header and footer.
//
// Every figure comes from counters the request path and the network
// monitor keep; a page only formats them, reading without locks, so one
// page may show values of slightly different moments.
#pragma once
#include <stdint.h>

#include <string>

struct LTHD;

void UsagePage_Initial(LTHD* lthd);
void UsagePage_Detail(LTHD* lthd);
void UsagePage_Netstat(LTHD* lthd);
void UsagePage_Logs(LTHD* lthd);
void UsagePage_EventLog(LTHD* lthd);
void UsagePage_ProxyLog(LTHD* lthd);
void UsagePage_Unknown(LTHD* lthd);
void UsagePage_Blank(LTHD* lthd);
void UsagePage_List(LTHD* lthd);
void UsagePage_Frame(LTHD* lthd);

// A count right-aligned in a field of 10 characters.
std::string HTNumber_formatCount(uint64_t value);
// A byte amount as kilobytes (divided by 1024, no decimals) and a rate of
// kilobytes per second (two decimals).
std::string HTNumber_formatKilobytes(double bytes);
std::string HTNumber_formatKilobyteRate(double bytesPerSecond);
