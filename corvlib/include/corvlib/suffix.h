// Content types by file-name suffix.
//
// The built-in table knows the common suffixes of web documents; a suffix
// is the text from the last "." of the file name (the part after the last
// "/"). Suffixes compare without ASCII case unless the request's runtime
// settings ask for SuffixCaseSense.
#pragma once

#include "corvlib/export.h"
#include "corvlib/token.h"

struct LTHD;

CORV_BEGIN_DECLS

// The content type of a path, with its content encoding ("8bit" for text,
// "binary" for the rest), language and charset tokens into the out
// arguments that are given (NULL when the table has none). A path whose
// suffix the table does not know, or that has none, is
// "application/octet-stream". A NULL path gives NULL and sets nothing.
CORV_API HTToken HTSuffix_typeOf(const char* path, HTToken* encoding, HTToken* language, HTToken* charset,
                                 LTHD* lthd);

CORV_END_DECLS
