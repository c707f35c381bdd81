// HTToken: interned names, such as content types ("text/html"), content
// encodings and service names, compared by identity.
//
// HTToken_for gives the same token for texts that differ only in ASCII case;
// the token keeps the spelling of the first text interned (the well-known
// types are interned first, in lower case). The text is taken as it is: no
// blanks are cut and parameters (";charset=...") are part of it. Tokens live
// until the process ends. All functions are thread-safe; looking up a token
// that exists takes no lock and allocates nothing.
#pragma once

#include "corvlib/export.h"

typedef struct HTTokenRec HTTokenRec;
typedef const HTTokenRec* HTToken;

CORV_BEGIN_DECLS

// The token of a text (interned on first use); NULL for NULL.
CORV_API HTToken HTToken_for(const char* text);
// The token of a text when one has been interned, else NULL; interns
// nothing, so texts from outside (rating categories of labels) can be
// compared with the known tokens without growing the table.
CORV_API HTToken HTToken_find(const char* text);
// The token's text; NULL for NULL.
CORV_API const char* HTToken_text(HTToken token);
// "text/x-ssi-html", "text/html", "text/plain".
CORV_API HTToken HTToken_ssi(void);
CORV_API HTToken HTToken_html(void);
CORV_API HTToken HTToken_plain(void);

CORV_END_DECLS
