// Splitting texts in place: request-line fields, header-value elements,
// configuration lines and their words.
//
// Every function here works on the caller's buffer: it writes NUL bytes at
// the ends of the pieces it returns and never allocates. Pieces stay valid
// as long as the buffer does.
#pragma once

#include "corvlib/export.h"

// Most words HTStr_words stores; the word vector needs one more entry for
// its NULL end.
#define HT_WORDS_MAX 50

CORV_BEGIN_DECLS

// The next field of *cursor separated by white space (blank, tab, CR, LF,
// VT, FF), or NULL when only white space is left. A field that begins with a
// double quote runs to the next double quote (or the end of the text) and is
// returned without its quotes, blanks included; there are no escapes inside
// it, and text right after the closing quote starts the next field. The
// cursor moves past the field and its separator.
CORV_API char* HTStr_nextField(char** cursor);

// The next element of a comma-separated header value with white space cut
// from both ends, or NULL when no element is left. Empty elements ("a,,b",
// a trailing ",") are skipped. A comma inside a double-quoted string (where
// a backslash escapes the next character) does not split; the quotes stay in
// the element, as in `private="Set-Cookie, Foo"`.
CORV_API char* HTStr_nextLine(char** cursor);

// Cuts the comment off a configuration line, in place: the comment starts at
// the first "#" that is not inside a quoted text and not preceded by a
// backslash, and runs to the end of the line. A quoted text starts with a
// double or single quote and ends at the next quote of the same kind; a quote
// without a partner later on the line is an ordinary character. A "\#" stays
// in the line, backslash included. Returns 1 when a comment was cut, else 0
// (also for NULL).
CORV_API int HTStr_cleanLine(char* line);

// Splits a (cleaned) configuration line into words, in place, and returns how
// many: words are separated by runs of blanks, a blank being any byte from 1
// to 32; bytes from 128 up are word characters. A word that begins with a
// double or single quote that has a partner of the same kind later on the
// line is the text between the two quotes, blanks included, without the
// quotes (so `AccessLog "/var/log/my logs/a"` has two words), and text
// right after the closing quote starts the next word; a quote elsewhere is an
// ordinary character. Word 0, the directive, loses every "-"
// and "_". At most HT_WORDS_MAX words are stored: a result of HT_WORDS_MAX
// means "that many or more", and the line after the last stored word is not
// split. words must have room for HT_WORDS_MAX + 1 entries; words[result] is
// NULL. A NULL line gives 0.
CORV_API int HTStr_words(char* line, char** words);

// Normalises a directive, clause or attribute name in place: ASCII letters to
// lower case and every "-" and "_" removed ("Active-Days" -> "activedays").
// Returns text; NULL is accepted. Not a general lower-casing: it changes
// names that hold "-" or "_".
CORV_API char* HTStr_lower(char* text);

CORV_END_DECLS
