// The label cache's directive: "cachelabel" is claimed and its arguments
// are not used (label caching is not switched by it).
#pragma once
#include <stdio.h>

struct LTHD;
struct HTConfigData;
struct HTConfigReader;

// Registers the "PICS Label Cache" parser (start-up, once).
void PicsLabelCache_init(LTHD* lthd);
int PicsLabelCache_configParser(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest,
                                int count, FILE* file, LTHD* lthd);

// ---- Label entries in the cache store ----
//
// Labels the filter accepted are kept per site in the configuration's
// cache: one entry per scheme, host and port, named under a scheme no
// request URL can carry, holding a header line and one line per label
// (specific labels first, then generic ones, longer URLs first).

#include <stdint.h>

#include "corvlib/token.h"

struct HTPicsLabel;
struct HTPicsBureauEntry;

// The name of a URL's label entry ("x-qel-pics-labels://host:port/"), a
// heap text the caller frees; NULL for a URL without scheme and host.
char* HTPicsCache_entryName(const char* url);
// Offers a label to the cache (always 0; the caller keeps the label).
int HTPicsCache_store(HTPicsLabel* label, LTHD* lthd);
// A new heap label of the service for the URL from the cache, or NULL.
HTPicsLabel* HTPicsCache_lookup(const char* url, HTToken service, LTHD* lthd);
// A label made from the rating groups after the first "#" of a line
// ("cat min:max#..."), or NULL when the text holds no "#".
HTPicsLabel* HTPicsCache_lineToLabel(const char* line, const char* url, int64_t expires, int generic, int64_t obtained,
                                     const HTPicsBureauEntry* entry, LTHD* lthd);
