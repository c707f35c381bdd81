// The Usage pages that look into the cache and the configuration, and the
// load balancer's advisor report.
//
// "/Cache" shows whether the cache works, its hit rates and (with the
// cachemontool switch) its devices; "/FindURL" what the cache holds for one
// URL; "/Config" the loaded configuration files, each shown with its
// secrets masked. Every value taken from a request, the cache or a file is
// HTML-escaped. A failure of the cache store shows as a page text; the page
// status stays 200.
#pragma once
#include <string>

struct LTHD;

void UsagePage_Cache(LTHD* lthd);
void UsagePage_FindURL(LTHD* lthd);
void UsagePage_Config(LTHD* lthd);
// The internal function "QVAdvisor": one line "ZE-ZA-1 online 0 active/maximum".
void QVAdvisor(LTHD* lthd, int* rc);

// A hit rate with one decimal and "%", the decimal separator of the locale
// (ICU's number symbols; "," for a comma locale).
std::string HTCachePage_rate(double rate, const char* locale);
// The URL a FindURL query names: the text after the first "=" up to the
// next "&" or the end, %-decoded; "" when there is none.
std::string HTCachePage_findUrlArg(const char* query);
// The SOCKS file the configuration page offers: the one the engine reads.
std::string HTCachePage_socksFile(LTHD* lthd);
// One configuration line as the page shows it: secrets of the directives
// that carry pass phrases or community strings replaced by "********", in
// directive lines and in commented-out ones alike.
std::string HTCachePage_maskLine(const std::string& line);
