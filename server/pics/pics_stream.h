// The filter stream: heads the output chain of a request whose decision
// waits for labels. It holds the response head and up to 8192 body bytes
// while labels come from PICS-Label headers and meta tags, the pending
// lookup, bureaus and the home page, decides once (buffer full, free, or an
// error message), then passes everything on (PASS) or replaces the
// response with the 403 reply (FAIL).
#pragma once

#include <string>
#include <string_view>

struct LTHD;
struct HTList;
struct HTRespStream;
struct HTPicsRule;

// Bytes of body held before the decision.
#define HT_PICS_STREAM_HOLD 8192

// A new filter stream on the target (the chain's current head).
HTRespStream* PicsStream_new(HTRespStream* target, LTHD* lthd);
// Merges labels found in the response into the request's labels.
void PicsStream_addLabels(HTRespStream* stream, HTList* labels);
// The labels of the PICS-Label meta tags in an HTML text, up to "</head>"
// (a new list of heap labels, possibly empty).
HTList* HTPics_scanMeta(const char* text, LTHD* lthd);
// The same with the services named by a given rule.
HTList* HTPics_scanMetaFor(const HTPicsRule* rule, const char* text, LTHD* lthd);

// The media type of a Content-Type value: before any ";", blanks cut, lower
// case.
std::string HTPics_mediaType(std::string_view value);
