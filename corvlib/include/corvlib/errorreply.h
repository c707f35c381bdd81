// Error replies: the runtime's operation that every part of the engine uses
// to answer with an error; the engine registers the builders that write the
// reply (its error page builder and its 304 builder).
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

struct LTHD;
struct HTRqstObj;

// Result of a builder that has sent the whole reply.
#define HT_REPLY_SENT 29999

typedef int (*HTErrorBuilderFn)(HTRqstObj* request, int status, const char* message, LTHD* lthd);
typedef int (*HT304BuilderFn)(HTRqstObj* request, int64_t lastModified, LTHD* lthd);

CORV_BEGIN_DECLS

CORV_API void HTErrorReply_setBuilder(HTErrorBuilderFn builder);
CORV_API void HTErrorReply_set304Builder(HT304BuilderFn builder);
// Sends an error reply through the registered builder; without one nothing
// is sent and -1 is returned. Otherwise the builder's result.
CORV_API int HTErrorReply_send(HTRqstObj* request, int status, const char* message, LTHD* lthd);
// Sends a 304 reply through the registered 304 builder.
CORV_API int HTErrorReply_send304(HTRqstObj* request, int64_t lastModified, LTHD* lthd);

// Error numbers (HTErrorInfo) run from 1 to HT_ERROR_NUMBERS - 1; 0 is none.
#define HT_ERROR_NUMBERS 99

// The error numbers by name (corvlib/error_numbers.def).
enum HTErrorNumber : int {
  HT_ERRINFO_NONE = 0,
#define HT_ERROR_NUMBER(number, name, keyword) HT_ERRINFO_##name = number,
#include "corvlib/error_numbers.def"
#undef HT_ERROR_NUMBER
};

// The keyword of an error number, as the ErrorPage directive names it
// ("badrequest" for 24), or NULL for a number without one.
CORV_API const char* HTErrorPage_keyword(int number);
// The error number of a keyword (ASCII case ignored), -1 when it is none.
CORV_API int HTErrorPage_code(const char* keyword);

CORV_END_DECLS
