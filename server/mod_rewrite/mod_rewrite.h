// Junction rewriting: the request's junction prefix and flag, the junction
// prefix of a reverse-proxy rule, the process-wide tables of tags and CSS
// properties whose URLs are rewritten, and the streaming HTML and CSS
// rewriter that inserts the prefix into server-relative links.
//
// The engine sets the prefix when a proxy rule with a junction prefix
// matches (request translation) and reads it (site selector); the rewrite
// plug-in registers the tables and passes response blocks through
// rewriteplug_consume, through the plug-in callback table.
#pragma once
#include <stddef.h>

struct LTHD;

// Bytes of an unfinished tag the rewriter keeps between response blocks.
#define MOD_REWRITE_TAGBUF 512
// The longest tag (or CSS block) put together from two blocks.
#define MOD_REWRITE_REASSEMBLY 511

// Registers the per-thread junction state (once, at start-up).
void ModRewrite_registerContext(void);
// Clears the request's junction state: prefix, flag and the carried tag.
void ModRewrite_reset(LTHD* lthd);

// The request's junction prefix: a request-pool copy; NULL clears it.
void ModRewrite_setPrefix(const char* prefix, LTHD* lthd);
const char* ModRewrite_getPrefix(LTHD* lthd);
// A flag plug-ins set and read; the engine only clears it.
void ModRewrite_setFlag(int value, LTHD* lthd);
int ModRewrite_getFlag(LTHD* lthd);

// The unfinished tag carried to the next block (NUL-terminated) and its
// length; NULL and 0 when nothing is carried.
const char* ModRewrite_tagBuffer(LTHD* lthd, unsigned* length);
// The response's content type (its charset parameter decides whether a
// byte above 0x80 starts a two-byte character); NULL: single-byte text.
void ModRewrite_setContentType(const char* contentType, LTHD* lthd);
// 1 for the charsets whose characters take two bytes (Shift_JIS, EUC-JP,
// EUC-KR, GBK, Big5 and their aliases) named in a content type's charset
// parameter, else 0.
int ModRewrite_isDoubleByte(const char* contentType);

// The junction prefix of a reverse-proxy rule: the pattern before its first
// "/*" (a heap copy the caller frees) when the target is scheme://server/*,
// else NULL (traced).
char* setprefix(const char* pattern, const char* target, LTHD* lthd);

// Tag rules: a NULL-terminated list of a tag name and its URL attributes,
// or "SPECIAL", a CSS property and the URL function names (url). 1 done,
// 0 refused (add) or no such rule (remove).
int rwAddTagRule(const char* const* list);
int rwRemoveTagRule(const char* const* list);

// Rewrites one response block of `size` bytes; data must have room for one
// more byte (a NUL is stored at data[size]). 0: *out holds a malloc'ed
// buffer of *outLength bytes the caller frees (an unfinished tag at the end
// is kept for the next block); 1: failure, traced (*outLength 0).
int rewriteplug_consume(char* data, int size, const char* prefix, char** out, unsigned* outLength, LTHD* lthd);

// One tag ("<...>") or CSS block ("{...}") with the prefix put into its
// URLs: `buffer` (MOD_REWRITE_TAGBUF bytes) or a heap text the caller frees
// when it differs from buffer; NULL when the tag is not rewritable.
char* rwTag(const char* tag, char* buffer, const char* prefix, LTHD* lthd);
char* rwCssBlock(const char* block, char* buffer, const char* prefix, LTHD* lthd);
// Gives the output of rwTag room for `capacity` bytes: the fixed buffer
// below its size, else a heap buffer holding what was written so far
// (*position moves with it; the previous heap buffer is released). NULL when
// memory is short (the previous heap buffer is released too).
char* rwAllocString(char** output, char** position, size_t capacity, char* fixed, size_t fixedSize, LTHD* lthd);
// The mapping of a URL by the configuration's junction URL prefixes (a
// request-pool text), or NULL when no entry matches.
const char* rwJunctionUrlMap(const char* url, LTHD* lthd);
