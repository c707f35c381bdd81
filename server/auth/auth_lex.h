// The lexer of the authentication files: protection setups (files and the
// inline blocks of the configuration file), group files, the group
// definitions of ACL files and group definitions given as strings.
//
// It reads a stream line by line, or a string set with lex_fromString (the
// callers then pass a NULL stream). Each thread has its own lexer state (the
// word of its "HTAuthLexer" component, started afresh for every request), so
// configuration loading and request threads never share one; every reader
// resets it before use (HTLex_reset or lex_fromString).
//
// Tokens: blank, tab, '!', '(', ')', ',', ':', '@' and '}' separate words
// (inside a quoted string, with quoted strings on, they are part of the
// word); carriage return, line feed and the end of input always end a word.
// '#' at the start of a token comments out the rest of the line. Bytes are
// read as unsigned values, so every byte value is data and only the real end
// of the input ends it. A NUL byte reads as a blank. Words keep at most
// HT_LEX_TOKEN_MAX characters; the rest of an over-long word is dropped with
// a trace.
#pragma once
#include <stdio.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTConfigReader;

enum HTAuthToken {
  LEX_NONE = 0,
  LEX_EOF = 1,           // end of file or string
  LEX_REC_SEP = 2,       // end of line
  LEX_FIELD_SEP = 3,     // ':'
  LEX_ITEM_SEP = 4,      // ','
  LEX_OPEN_PAREN = 5,    // '('
  LEX_CLOSE_PAREN = 6,   // ')'
  LEX_AT_SIGN = 7,       // '@'
  LEX_ALPH_STR = 8,      // a word
  LEX_TMPL_STR = 9,      // a word holding '*'
  LEX_CLOSE_BRACE = 10,  // '}'
  LEX_DN_SIGN = 11,      // '!'
};

#define HT_LEX_TOKEN_MAX 255
// The longest text lex_fromString accepts.
#define HT_LEX_STRING_MAX 256

// Empties the buffers, clears the push-back and the quoted-string settings,
// forgets the stream and the string, and starts counting lines at 1.
// Registers the lexer's per-thread component (once, at start-up).
void HTLex_registerContext(void);
void HTLex_reset(LTHD* lthd);
// The next tokens come from a copy of text: 1, or 0 when the text is longer
// than HT_LEX_STRING_MAX characters (or NULL).
HT_EXPORT int lex_fromString(const char* text, LTHD* lthd);
// The next token; a word is then in HTLex_text(). A stream other than the
// last one read starts a new line count at 1.
int HTLex_next(FILE* stream, LTHD* lthd);
// The next HTLex_next returns token, before any character is read.
void HTLex_pushBack(int token, LTHD* lthd);
// The pushed-back token, LEX_NONE when there is none.
int HTLex_pending(LTHD* lthd);
// The description of a token as traces and messages print it (for words and
// templates it holds the word; valid until the next call on the thread).
const char* HTLex_itemText(int token, LTHD* lthd);
// 1 for a non-empty string of decimal digits, else 0.
int HTLex_isNumber(const char* text);

// The word of the last word or template token (valid until the next token).
const char* HTLex_text(LTHD* lthd);
// The line the lexer is on, from 1.
int HTLex_lineNumber(LTHD* lthd);
// Quoted strings: with on set, '"' opens and closes a word that may hold
// blanks and separators; keep says whether the quotes stay in the word.
void HTLex_setQuoted(int on, int keep, LTHD* lthd);
// The current quoted-string settings.
void HTLex_getQuoted(int* on, int* keep, LTHD* lthd);
// While reading the configuration file itself (inline blocks), the reader
// whose line counter the lexer advances for every line it reads; NULL ends
// that.
void HTLex_setReader(HTConfigReader* reader, LTHD* lthd);
// Reads and returns (at most max characters of) the rest of the current
// line, consuming its line end; used to show where a syntax error is.
const char* HTLex_restOfLine(FILE* stream, int max, LTHD* lthd);
