// URI normalisation, vary strings and the ids of cached files and variants.
//
// A file id is the SHA-1 digest of the normalised URI and its NUL, after
// the to-cache translator (when registered) has mapped the URI of a request
// thread; a variant id is the first six bytes of the SHA-1 digest of its
// vary string and NUL. Ids are stored on the devices, so they never change
// between processes or restarts.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

struct LTHD;

// Maps a normalised URI to the URI under which a request's object is
// cached; returns the URI itself when it knows no other.
typedef const char* (*HTCUriTranslateFn)(const char* uri, LTHD* lthd);

CORV_BEGIN_DECLS

// Normalises src into dst (dst may be src): the scheme and authority of
// "scheme://authority/..." are upper-cased and the rest is kept; an ftp
// authority keeps the case of a user part before '@'; a text that does not
// begin with "scheme://" is upper-cased from where it leaves that pattern.
// Returns the length written with its NUL, or -1 when src is empty or does
// not fit dstLen bytes with its NUL.
int HTCFsOps_UriCopy(char* dst, const char* src, int dstLen);
// Builds the vary string "URI:HEADER:value" (normalised URI, upper-cased
// header name, value as given) into dst and its 16-bit sum into *varySum
// (never 0). Returns its length with the NUL, or -1 when it does not fit or
// the URI is empty (*varySum is then not written).
int HTCFsOps_VariantCopy(char* dst, const char* uri, const char* header, const char* value, int dstLen,
                         uint16_t* varySum);
// Non-zero when the vary string of a variant (its stored name; uriLen is
// the length of its file's URI with the NUL) was built for the Vary header
// `header`. Variants whose header names differ can carry the same sum, so
// creating or choosing a variant compares the names too.
int HTCFsOps_VaryHeaderMatches(const char* varyString, int varyLen, int uriLen, const char* header);

// The id of a normalised URI of uriLen bytes (its NUL included). With a
// translator registered and a request context, the id is that of the
// translated URI and its NUL.
void HTCFsOps_HashUri(const char* uri, int uriLen, unsigned char fileId[20], LTHD* requestContext);
// The variant id of len bytes (its NUL included).
void HTCFsOps_HashVariant(const char* text, int len, unsigned char variantId[6]);
// HTCFsOps_HashUri with the calling thread's request record (none when the
// thread has none).
void HTCFsOps_HashRequestUri(const char* uri, int uriLen, unsigned char fileId[20]);
// Registers the translation pair when both are given (name is ignored); a
// later call replaces it. Without one, URIs are hashed as given.
void HTCFsOps_SetUriTranslator(const char* name, HTCUriTranslateFn toCache, HTCUriTranslateFn fromCache);
// The registered to-cache translator, or NULL.
HTCUriTranslateFn HTCFsOps_GetUriTranslator(void);

// Checks that a URI of uriLen bytes (its NUL included) can be created on a
// cache of blockSize-byte blocks: the name and the 1024-byte header area
// must fit the first data block. Non-zero when it can; otherwise 0 with
// error 6, as for a URI too long to store.
int HTCFsOps_CheckCreateUri(int uriLen, uint32_t blockSize, int* error);

CORV_END_DECLS
