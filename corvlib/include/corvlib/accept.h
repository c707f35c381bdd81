// Content negotiation: the client's preferences for content types (as
// conversions to a presentation format, each with a converter that builds
// the stream the body is written into), content encodings, languages and
// character sets, each with its quality.
//
// Lists are HTLists whose nodes the list's owner frees (HTList_delete);
// the records and texts in them are request-pool memory.
#pragma once

#include "corvlib/export.h"
#include "corvlib/token.h"

struct LTHD;
struct HTList;
struct HTRqstObj;
struct HTRespStream;

// A quality: the q value (0 to 1) and the optional mxs (seconds) and mxb
// (bytes) parameters of an Accept element.
struct HTQuality {
  double q;
  double mxs;
  double mxb;
};

// A converter: builds the stream that a body of the given content type is
// written into, on top of the sink, and returns it. `param` and `context`
// are reserved (pass NULL).
typedef HTRespStream* (*HTConverter)(HTRqstObj* request, void* param, HTToken type, void* context, HTRespStream* sink,
                                     LTHD* lthd);

// One conversion the client accepts: content of type `from` (a pattern such
// as "text/*" or "*/*") presented as `to` through `converter`.
struct HTConversion {
  const char* from;
  const char* to;
  HTConverter converter;
  HTQuality quality;
};

// One encoding, language or charset preference.
struct HTAcceptItem {
  const char* name;
  double q;
};

// Quality of the catch-all conversion a server adds for clients that send
// no Accept header.
#define HT_QUALITY_LOW 0.00001

CORV_BEGIN_DECLS

// A quality record in the request pool.
CORV_API HTQuality* HTQuality_make(double q, double mxs, double mxb, LTHD* lthd);
// The low quality HT_QUALITY_LOW without parameters.
CORV_API HTQuality* HTQuality_makeLow(LTHD* lthd);

// Appends a conversion (texts copied into the pool; a NULL quality is q 1).
// Returns the record, NULL when the list or a type is NULL.
CORV_API HTConversion* HTAccept_addConversion(HTList* list, const char* from, const char* to, HTConverter converter,
                                              const HTQuality* quality, LTHD* lthd);
// Append an encoding, language or charset preference (name copied into the
// pool). Return the record, NULL when the list or the name is NULL or empty.
CORV_API HTAcceptItem* HTAccept_addEncoding(HTList* list, const char* name, double q, LTHD* lthd);
CORV_API HTAcceptItem* HTAccept_addLanguage(HTList* list, const char* name, double q, LTHD* lthd);
CORV_API HTAcceptItem* HTAccept_addCharset(HTList* list, const char* name, double q, LTHD* lthd);

// 1 when a content type satisfies a pattern, any case: "*/*" and "*" match
// every type, "text/*" every text type, anything else the same type; the
// parameters of either side (after ";") are not compared. 0 otherwise, also
// for NULL texts.
CORV_API int HTAccept_matches(const char* pattern, const char* type);

// The first conversion of the list whose pattern the type satisfies with
// the highest quality above 0, or NULL.
CORV_API const HTConversion* HTAccept_bestConversion(const HTList* list, const char* type);

CORV_END_DECLS
