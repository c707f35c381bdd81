// The configuration file reader and the registry of directive parsers.
//
// File syntax:
//  - one directive per line; a line holds at most HT_CONFIG_LINE_MAX bytes
//    with its line end. A longer line is refused with one message naming the
//    file and the line, and the whole of it is skipped.
//  - "#" starts a comment unless it stands inside a quoted text or after a
//    backslash ("\#" stays in the text, backslash included).
//  - words are separated by runs of bytes 1 to 32; word 0 is the directive,
//    compared without case and with "-" and "_" removed ("DNS-Lookup" and
//    "dns_lookup" both reach the parsers as "dnslookup"); arguments keep
//    their spelling.
//  - an empty or comment-only line is skipped; a directive without arguments
//    (message 957) and a line of 50 or more words (message 956) are refused.
//  - the rest of line handed to a parser starts after the directive word and
//    its blanks; the comment is cut off, the blanks before it and the line
//    end are kept.
// Every directive line goes to the registered parsers in registration order
// until one claims it; an unclaimed directive logs message 39. Parsers of
// block sections read further lines with HTConfigReader_nextDirective in
// section mode.
#pragma once
#include <stdio.h>

#include "corvlib/htfields.h"
#include "server/config/directive_site.h"

struct LTHD;
struct HTConfigData;

// Bytes of one line, its line end included.
#define HT_CONFIG_LINE_MAX 1023
// Parsers the registry holds.
#define HT_CONFIG_PARSERS_MAX 20

struct HTConfigReader;

// The word vector of one line: word 0 is the directive, a NULL entry ends it.
typedef char* HTConfigWords[HT_WORDS_MAX + 1];

// A directive parser: non-zero claims the directive, 0 passes it on. words
// and rest point into the reader's buffers and stay valid until the next
// line is read; a parser that keeps a value copies it. count includes the
// directive word.
typedef int (*HTConfigParserFn)(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest,
                                int count, FILE* file, LTHD* lthd);

struct HTConfigReader {
  const char* labels[HT_CONFIG_PARSERS_MAX + 1];
  HTConfigParserFn parsers[HT_CONFIG_PARSERS_MAX + 1];
  char line[HT_CONFIG_LINE_MAX + 2];    // the line as read; split into words
  char buffer[HT_CONFIG_LINE_MAX + 2];  // the line as read; comment cut, rest of line
  char* fileName;                       // the file being read
  int lineNumber;                       // physical lines read from it
  int directiveLine;                    // the line of the directive the parsers have in hand
};

// A new, empty reader (never freed by the engine; HTConfigReader_delete is
// for tests and tools).
HTConfigReader* HTConfigReader_new(void);
void HTConfigReader_delete(HTConfigReader* reader);
// Puts a parser into the first free slot; 0 when the registry is full.
int HTConfigReader_addParser(HTConfigReader* reader, HTConfigParserFn parser, const char* label);
// Registers a parser in the process's reader (start-up only).
void HTConfig_addParser(HTConfigParserFn parser, const char* label);
// The process's reader (made by HTConfig_init).
HTConfigReader* HTConfig_reader(void);
// The reader of the configuration the calling thread is loading, NULL while
// it loads none.
HTConfigReader* HTConfig_loadingReader(void);

// Reads a file into the configuration: 0 when it was read to its end, 1
// when it could not be opened (message 955). Refused or unknown directives
// do not fail the load.
int HTConfigReader_loadFile(HTConfigReader* reader, HTConfigData* configuration, const char* path, LTHD* lthd);
// Produces the next directive line of the file: 1 with words, *rest and
// *count set, 0 at end of file. Outside section mode refused lines are
// skipped (messages 956, 957); in section mode only empty lines are. Word 0
// keeps its case.
int HTConfigReader_nextDirective(HTConfigReader* reader, char** words, char** rest, int* count, FILE* file,
                                 int sectionMode, LTHD* lthd);
// Cuts the comment off a line in place: 1 when one was cut.
int HTConfigReader_stripComment(char* text);

// Logs a configuration message (a catalog format with its arguments) and,
// on a line of its own, the file and line the reader is at.
void HTConfigReader_error(HTConfigReader* reader, LTHD* lthd, const char* format, ...);
// Logs only the "where" line of the reader's current line.
void HTConfigReader_logWhere(HTConfigReader* reader, LTHD* lthd);
// Logs the "where" line of a site, in the form HTConfigReader_logWhere
// gives it; nothing for a site that names no file.
void HTConfigReader_logSite(const HTDirectiveSite* site, LTHD* lthd);

// The reader that is loading a file on the calling thread, NULL outside a
// load.
HTConfigReader* HTConfigReader_loading(void);
// The site of the directive the parsers of the calling thread's load have
// in hand (the line of its directive word, even when the parser has read a
// block below it), with a heap copy of the file name; {NULL, 0} outside a
// load. The caller frees it with HTDirectiveSite_clear.
HTDirectiveSite HTConfigReader_directiveSite(void);
// A site of a file and a line (the file name copied; NULL stays NULL).
HTDirectiveSite HTDirectiveSite_make(const char* file, int line);
// Frees the site's file name and empties it.
void HTDirectiveSite_clear(HTDirectiveSite* site);
