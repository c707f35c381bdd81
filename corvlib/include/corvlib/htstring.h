// Strings: heap strings, ASCII case folding, numbers as text, %-decoding,
// searching, trimming and hashing.
//
// Every comparison here folds ASCII letters only ('A'..'Z' = 'a'..'z'),
// whatever the process locale, and none of them allocates. Texts are
// NUL-terminated; a NULL text is accepted wherever noted.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

// Room HTInt_toText needs: 19 digits, a sign and the terminating NUL.
#define HT_INT_TEXT_SIZE 21

CORV_BEGIN_DECLS

// ---- Heap strings (malloc heap; free with free()) ----

// *dest becomes a heap copy of src and the previous *dest is freed; a NULL
// src frees *dest and sets it to NULL. src may point into *dest. Returns
// *dest. A NULL dest does nothing and returns NULL.
CORV_API char* HTSACopy(char** dest, const char* src);
// Appends src to the heap string *dest (a copy of src when *dest is NULL).
// A NULL src leaves *dest as it is. src may point into *dest. Returns *dest.
CORV_API char* HTSACat(char** dest, const char* src);

// ---- Case-insensitive comparison ----

// 0 when equal without regard to ASCII case, else the difference of the
// first differing folded bytes (negative: a sorts first). NULL equals NULL
// and sorts before any text.
CORV_API int strcasecomp(const char* a, const char* b);
// The same over at most n bytes.
CORV_API int strncasecomp(const char* a, const char* b, size_t n);
// 'a'..'z' to upper case; every other value is returned as it is.
CORV_API int HTChar_upper(int c);

// Keyword comparison: whole texts, ASCII case ignored; 0 = equal. Used for
// protocol keywords (header names, parameters, tags), where "-" and "_" are
// distinct characters. Same result as strcasecomp.
CORV_API int HTKeyword_compare(const char* a, const char* b);
// The first n bytes, ASCII case ignored; 0 = equal. Same as strncasecomp.
CORV_API int HTKeyword_ncompare(const char* a, const char* b, size_t n);
// Directive-name comparison: ASCII case ignored and every "-" and "_"
// skipped in both texts, so "DNS-Lookup", "dns_lookup" and "DnsLookup" are
// all equal. 0 = equal, else the sign of the first difference. For words of
// configuration files only; never for protocol names.
CORV_API int HTKeyword_compareDirective(const char* a, const char* b);

// ---- Numbers ----

// Writes value in decimal into buffer (HT_INT_TEXT_SIZE bytes are always
// enough) and its length, without the NUL, into *length when length is not
// NULL. Returns buffer; a NULL buffer writes nothing and returns NULL.
CORV_API char* HTInt_toText(long long value, char* buffer, int* length);

// ---- %-decoding, in place ----

// Decodes every "%" followed by two hexadecimal digits (either case) into
// the byte they give, in place, and returns text (NULL stays NULL). A "%"
// without two hexadecimal digits after it stays in the text as it is, and so
// does "%00": decoding never produces a NUL that would cut the text short.
CORV_API char* HTUnEscape(char* text);
// Every "+" becomes a blank, in place. NULL is ignored.
CORV_API void HTPlusToSpace(char* text);
// Form-value decoding, in place: every "%" followed by two characters is
// replaced by the byte those two give as hexadecimal digits, where "0"-"9"
// are 0-9, "A"-"F" and "a"-"f" are 10-15 and any other character counts as
// 0; the rest of the text moves left and the scan goes on after the new byte
// (so "%2541" gives "%41"). A "%" with fewer than two characters after it
// stays. A pair that gives the byte 0 ends the text there. NULL is ignored.
CORV_API void HTUnescapeInPlace(char* text);

// ---- Searching, trimming, editing ----

// The first place in haystack where needle occurs, ASCII case ignored, or
// NULL. An empty needle finds the start of haystack; NULL texts find nothing.
CORV_API char* HTStr_caseFind(const char* haystack, const char* needle);
// Cuts white space (blank, tab, CR, LF, VT, FF) off the end of text in place
// and returns a pointer to its first other character. NULL gives NULL.
CORV_API char* HTStr_trim(char* text);
// Replaces every byte `from` by `to`, in place; returns text. NULL is
// accepted; a `from` of NUL changes nothing.
CORV_API char* HTStr_replaceChar(char* text, char from, char to);
// 1 when the n bytes of text are an HTTP token (RFC 9110 section 5.6.2:
// letters, digits and "!#$%&'*+-.^_`|~"), 0 otherwise; no bytes are no token.
CORV_API int HTStr_isToken(const char* text, size_t n);

// A heap copy of text (free() it) with "&", "<", ">", '"' and "'" written as
// character references, so that it stands in HTML text and in a quoted
// attribute as the characters it holds. NULL gives an empty text.
CORV_API char* HTStr_escapeHtml(const char* text);

// ---- Hashing ----

// 32-bit FNV-1a hash of the bytes of text (case matters), the same in every
// process and on every machine: offset basis 2166136261, prime 16777619.
// With buckets above 0 the result is that value modulo buckets (a bucket
// index); with buckets 0 it is the whole 32-bit value. NULL hashes to 0.
CORV_API unsigned int HTStr_hash(const char* text, unsigned int buckets);

CORV_END_DECLS
