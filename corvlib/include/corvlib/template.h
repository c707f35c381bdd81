// Templates: URL, name and address patterns with "*" wildcards, compiled once
// and matched many times.
//
// Syntax. Every character stands for itself except "*", which matches any
// run of characters, possibly empty. A template may hold any number of "*".
// When a text can be split over the wildcards in more than one way, each
// wildcard takes the shortest text that still lets the rest of the template
// match (the last one takes what is left), so "http://*/*" splits
// "http://host/a/b" into "host" and "a/b".
//
// Substitution. A replacement is a template too: its literal text is copied
// and its n-th "*" is replaced by the text that the n-th "*" of the matching
// template covered. A replacement "*" beyond the template's wildcards is
// replaced by nothing; wildcard text that the replacement does not ask for is
// dropped. A replacement without "*" is copied as it is.
//
// Address templates. A template made only of digits, dots and "*" with at
// least one digit or dot is numeric ("10.1.2.3", "9.20.*", "10.*.*.*"). In
// the address mode a numeric template matches only a dotted IPv4 address in
// canonical form (four decimal octets 0-255 without leading zeros) and only
// on whole octets: each dot-separated part of the template matches one octet
// ("*" any octet, "1*" an octet that starts with 1), except that a lone "*"
// as the last part covers all the remaining octets ("127.*" matches
// 127.0.0.1, "10.1" matches nothing). So "10.*" never matches a host name
// such as "10.evil.example". Any other template is a name template and
// matches in the address mode like HT_MATCH_NOCASE ("*.example.com").
//
// Match modes and results, fixed here for every caller:
//
//   mode               value  how characters compare
//   HT_MATCH_NOCASE    0      ASCII letters without regard to case
//   HT_MATCH_CASE      1      byte for byte (RuleCaseSense on)
//   HT_MATCH_URL       0x10   scheme and host part of the text ("scheme://"
//                             up to the next "/", "?" or "#") without case,
//                             the rest byte for byte
//   HT_MATCH_ADDRESS   0x20   numeric templates on whole octets, name
//                             templates without case (see above)
//   any other value           taken as HT_MATCH_CASE (a true "case" flag)
//
//   call                                     on a match           no match
//   HTTemplate_match(t, NULL, text, m, l)    text itself          NULL
//   HTTemplate_match(t, repl, text, m, l)    substituted text     NULL
//                                            (request pool)
//   HTTemplate_matchUrl(t, repl, text, l)    as HTTemplate_match in HT_MATCH_URL
//   HTTemplate_apply(t, repl, text, m, l)    substituted text, or a pool copy
//                                            of text when repl is NULL; NULL
//                                            when text does not fit
//   HTTemplate_substitute(..., buf, size)    result length (>= 0)  -1
//   HTTemplate_spans(t, text, m, s, n)       wildcard count (>= 0) -1
//   HTTemplate_matchAddress(t, text)         HT_ADDR_MATCH (0)    HT_ADDR_NO_MATCH
//   HTTemplate_matchPeer(t, addr, host)      HT_ADDR_MATCH (0)    HT_ADDR_NO_MATCH
//
// The address functions answer 0 on a match, as the rule lists expect; always
// compare their result with HT_ADDR_MATCH. Every other match answers a
// pointer that is NULL when there is no match. A NULL template or text never
// matches.
//
// Cost. Matching allocates nothing (only the substituting calls allocate
// their result) and takes time polynomial in the lengths whatever the number
// of "*": the fixed prefix is compared first, then the fixed suffix, then
// each inner piece at its first occurrence. Compiled templates are read-only
// and may be matched by many threads at once.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

struct LTHD;
typedef struct HTTemplate HTTemplate;

enum HTMatchMode {
  HT_MATCH_NOCASE = 0,
  HT_MATCH_CASE = 1,
  HT_MATCH_URL = 0x10,
  HT_MATCH_ADDRESS = 0x20,
};

// Result of the address functions: 0 is a match.
enum HTAddrMatch {
  HT_ADDR_MATCH = 0,
  HT_ADDR_NO_MATCH = 1,
};

// The text one wildcard covered: offset into the matched text and length.
struct HTTemplateSpan {
  size_t offset;
  size_t length;
};

CORV_BEGIN_DECLS

// Compiles a template; NULL for a NULL text. Out of memory is fatal.
CORV_API HTTemplate* HTTemplate_compile(const char* text);
// Frees a compiled template; NULL is ignored.
CORV_API void HTTemplate_free(HTTemplate* t);

// The template as written (owned by the template), "" for NULL.
CORV_API const char* HTTemplate_pattern(const HTTemplate* t);
// A heap copy of the template as written, for the caller to free(); NULL for
// a NULL template.
CORV_API char* HTTemplate_text(const HTTemplate* t);
// Length of the fixed text before the first "*" (the whole length without
// one), and the number of "*".
CORV_API size_t HTTemplate_prefixLength(const HTTemplate* t);
CORV_API int HTTemplate_wildcards(const HTTemplate* t);
// 1 when the template is fixed text followed only by "*" (so it matches
// every text that begins with the fixed text; "/*" is the root catch-all),
// else 0.
CORV_API int HTTemplate_isPrefix(const HTTemplate* t);
// 1 for a numeric address template, else 0.
CORV_API int HTTemplate_isNumeric(const HTTemplate* t);

// See the result table above. lthd names the request pool for substituted
// results (NULL: the calling thread's).
CORV_API const char* HTTemplate_match(const HTTemplate* t, const HTTemplate* replacement, const char* text, int mode,
                                      LTHD* lthd);
CORV_API const char* HTTemplate_matchUrl(const HTTemplate* t, const HTTemplate* replacement, const char* text,
                                         LTHD* lthd);
CORV_API char* HTTemplate_apply(const HTTemplate* t, const HTTemplate* replacement, const char* text, int mode,
                                LTHD* lthd);
// The substitution into a caller's buffer: writes at most size - 1 bytes and
// a terminating NUL (nothing when size is 0) and returns the length of the
// whole result, so a result >= size was cut; -1 when text does not fit.
CORV_API long HTTemplate_substitute(const HTTemplate* t, const HTTemplate* replacement, const char* text, int mode,
                                    char* buf, size_t size);
// Matches and reports what each wildcard covered: fills spans[0 .. n-1] for
// the first n wildcards (spans may be NULL when n is 0) and returns the
// number of wildcards of the template, or -1 when text does not match.
CORV_API int HTTemplate_spans(const HTTemplate* t, const char* text, int mode, HTTemplateSpan* spans, int n);

// Address matching (HT_MATCH_ADDRESS): HT_ADDR_MATCH (0) or HT_ADDR_NO_MATCH.
CORV_API enum HTAddrMatch HTTemplate_matchAddress(const HTTemplate* t, const char* text);
// A peer given by its dotted address and its host name (either may be NULL):
// a numeric template is tested against the address only, so a reverse name
// that looks like an address never satisfies it; a name template against the
// host name and against the address. HT_ADDR_MATCH (0) or HT_ADDR_NO_MATCH.
CORV_API enum HTAddrMatch HTTemplate_matchPeer(const HTTemplate* t, const char* address, const char* hostName);

CORV_END_DECLS
