// Variant entries: a plug-in stores another representation of a cached
// object (a translated or transformed body) as a variant of the object's
// URL, named by a dimension (a header name) and a variant value, and asks
// later whether such a variant exists.
//
// The variant's stored header block is built from the parent object's
// stored lines: without its Content-Length line and without a strong ETag
// line (a weak one stays), then "Content-Length: " with the size of the
// content file, "Vary: " with the dimension and "X-VQB-Variant: " with the
// variant value. The body is a copy of the content file. A parent whose
// Cache-Control carries no-transform gets no variant.
#pragma once

#include "server/utils/engine_export.h"

struct LTHD;

// 1 when the cache holds that variant of the URL, else 0.
HT_EXPORT int HTVariant_lookup(const char* url, const char* dimension, const char* variant, LTHD* lthd);
// Stores a variant of the URL from the file at contentPath: 0 on success,
// 1 on any failure (nothing is left behind then). A dimension given as a
// whole header line ("Name: value") stands for its name.
HT_EXPORT int HTVariant_insert(const char* url, char* dimension, const char* variant, const char* contentPath,
                               LTHD* lthd);
