// Text utilities of the pac components: the caches' string hash,
// distinguished-name normalisation, trimming, paths and tokens.
#pragma once
#include <stddef.h>

extern "C" {

// The chain (1 to m) of a text in a table of m chains; 1 for m of 1 or less.
unsigned pac_hash_string(const char* text, unsigned m);
// Normalises a distinguished name in place: control characters are
// dropped, so are blanks at the start and after a "," or "=" that no
// backslash escapes, and ASCII letters become lower case. Bytes from 0x80
// on (UTF-8) are kept as they are.
void pac_normalize_dn(char* text);
// Removes leading bytes that are neither letters, digits, punctuation nor
// bytes from 0x80 on (blanks and control characters).
void pac_trim_leading(char* text);
// The same, and with `lower` ASCII letters become lower case.
void pac_trim_leading_lower(char* text, int lower);

// base, then each middle part (a NULL-ended array, or none) and the last
// part (or none), each after a "/"; a new text the caller frees.
char* pac_path_join(const char* base, const char* const* middle, const char* last);
// The text up to and including its last separator, then the suffix (the
// text, the separator and the suffix when it holds no separator); a new text.
char* pac_replace_last(const char* text, int separator, const char* suffix);
// What follows the last `c` in the text, or the whole text.
const char* pac_after_last(const char* text, int c);
// Upper-cases ASCII letters in place.
void pac_path_upper(char* text);
// 1 when `component` stands between separators (or at an end) in `path`.
int pac_path_has_component(int separator, const char* path, const char* component);
// 1 when the two paths name the same text. Paths here are case-sensitive,
// so they are compared as they stand.
int pac_same_path(const char* a, const char* b);
// 1 when the file exists; with `trace`, message (2, 3) first.
int pac_file_exists(const char* path, int trace);
// Splits at white space into at most `max` new texts (an array the caller
// frees with pac_free_tokens); 0, 1 when the text holds more tokens than
// that (the first `max` are kept), or 56 when memory runs out.
int pac_split_tokens(const char* text, int max, int* count, char*** array);
void pac_free_tokens(char** array, int count);
// Blank, tab, line feed, carriage return, vertical tab or form feed.
int pac_is_space(int c);

}  // extern "C"
