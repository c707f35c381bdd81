// Base64 (RFC 4648) over the standard alphabet, as the Basic credentials
// of Authorization headers carry it, or over any other alphabet of 64
// distinct characters ("=" is always the padding).
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// The standard alphabet: "A" to "Z", "a" to "z", "0" to "9", "+" and "/".
CORV_API extern const char HTBase64_standard[65];

// Decodes text into out, which holds size bytes, and returns the decoded
// length. The text is the standard alphabet in groups of four, the last
// group padded with "=" or left short by its padding; blanks and any other
// byte make the text invalid. -1 for an invalid text, a NULL argument, or a
// result longer than size. Nothing is terminated: the caller puts a NUL at
// the returned length when it wants a text. (3 * ((strlen(text) + 3) / 4))
// bytes are always enough.
CORV_API long HTBase64_decode(const char* text, unsigned char* out, size_t size);
// The same over the given alphabet (64 characters; NULL for the standard
// one); -1 also for an alphabet shorter than 64 characters.
CORV_API long HTBase64_decodeWith(const char* text, const char* alphabet, unsigned char* out, size_t size);
// Encodes length bytes over the alphabet (NULL for the standard one) into
// out, which holds size bytes, with "=" padding and a terminating NUL; the
// length of the text, or -1 when out is too small, the alphabet shorter
// than 64 characters or an argument NULL. HTBase64_encodedLength(length)
// + 1 bytes are always enough.
CORV_API long HTBase64_encodeWith(const unsigned char* data, size_t length, const char* alphabet, char* out,
                                  size_t size);
// The length of the text that encodes length bytes (without its NUL).
CORV_API size_t HTBase64_encodedLength(size_t length);

CORV_END_DECLS
