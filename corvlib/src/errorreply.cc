// Dispatch of error replies to the builders the engine registered.
#include "corvlib/errorreply.h"

#include <atomic>

#include "corvlib/htstring.h"

namespace {
std::atomic<HTErrorBuilderFn> g_builder{nullptr};
std::atomic<HT304BuilderFn> g_builder304{nullptr};
}  // namespace

void HTErrorReply_setBuilder(HTErrorBuilderFn builder) { g_builder.store(builder); }
void HTErrorReply_set304Builder(HT304BuilderFn builder) { g_builder304.store(builder); }

int HTErrorReply_send(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  HTErrorBuilderFn b = g_builder.load();
  return b ? b(request, status, message, lthd) : -1;
}

int HTErrorReply_send304(HTRqstObj* request, int64_t lastModified, LTHD* lthd) {
  HT304BuilderFn b = g_builder304.load();
  return b ? b(request, lastModified, lthd) : -1;
}

// ---- Error keywords ----

namespace {

struct ErrorKeyword {
  int number;
  const char* keyword;
};

// One row per error number that some part of the server assigns. Numbers 1
// to 44 are the access-check reasons, which become the request's error
// number; the others are set where the failure is found.
constexpr ErrorKeyword kErrorKeywords[] = {
    {3, "authenticationrequired"},
    {4, "unauthorized"},
    {5, "ipforbidden"},
    {6, "proxyipforbidden"},
    {7, "byrule"},
    {8, "noaclfile"},
    {9, "noaclentry"},
    {10, "setuperror"},
    {11, "dotdot"},
    {12, "scriptsdisabled"},
    {13, "badredirect"},
    {14, "baduserdir"},
    {15, "putdeleteprotection"},
    {16, "notfound"},
    {17, "multinotfound"},
    {18, "notrecognized"},
    {19, "methoddisabled"},
    {24, "badrequest"},
    {25, "proxyfailed"},
    {26, "noscriptname"},
    {27, "badpreparsescript"},
    {28, "scriptstartfailed"},
    {29, "scriptoutputerror"},
    {30, "proxyauthenticationrequired"},
    {31, "proxyunauthorized"},
    {40, "programrefused"},
    {41, "identityerror"},
    {42, "systemerror"},
    {43, "unavailable"},
    {45, "preconditionfailed"},
    {46, "lookuphostunknown"},
    {47, "lookupconnectfailed"},
    {48, "contentfiltered"},
    {50, "badcontentrange"},
    {53, "expectationfailed"},
    {66, "proxysendfailed"},
    {69, "cachefileerror"},
    {70, "outerproxyfailed"},
    {71, "mappingerror"},
    {72, "putfailed"},
    {73, "deletefailed"},
    {74, "cachereaderror"},
    {75, "notcached"},
    {76, "standalonenotcached"},
    {77, "standaloneexpired"},
    {79, "badscript"},
    {80, "scriptpipeerror"},
    {81, "nohost"},
    {93, "filterforbidden"},
    {94, "badoriginresponse"},
    {95, "unchunklimit"},
    {96, "unchunkerror"},
    {97, "uritoolong"},
    {98, "headerstoolarge"},
};

}  // namespace

const char* HTErrorPage_keyword(int number) {
  for (const ErrorKeyword& k : kErrorKeywords) {
    if (k.number == number) return k.keyword;
  }
  return nullptr;
}

int HTErrorPage_code(const char* keyword) {
  if (!keyword) return -1;
  for (const ErrorKeyword& k : kErrorKeywords) {
    if (strcasecomp(k.keyword, keyword) == 0) return k.number;
  }
  return -1;
}
