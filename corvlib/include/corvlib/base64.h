// Base64 decoding (standard alphabet, "=" padding), as the Basic
// credentials of Authorization headers carry them.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// Decodes text into out, which holds size bytes, and returns the decoded
// length. The text is the standard alphabet in groups of four, the last
// group padded with "=" or left short by its padding; blanks and any other
// byte make the text invalid. -1 for an invalid text, a NULL argument, or a
// result longer than size. Nothing is terminated: the caller puts a NUL at
// the returned length when it wants a text. (3 * ((strlen(text) + 3) / 4))
// bytes are always enough.
CORV_API long HTBase64_decode(const char* text, unsigned char* out, size_t size);

CORV_END_DECLS
