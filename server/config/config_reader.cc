// The configuration file reader: lines, words, comments, and the parser
// registry that every directive is offered to.
#include "server/config/config_reader.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

// Loads a configuration by reading physical lines, splitting each into words and offering the
// result to the registered parsers until one claims it. The loader resets the reader's counters,
// marks the reader as the calling thread's current one and then pulls directives one at a time. A
// parser may pull further lines from the same FILE, so it shares the line buffers and the line
// counter with the loader. Parsers have to be registered before the load, because an unclaimed
// directive is logged and dropped.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;

// Byte 0 is not a blank, so the loops that skip blanks stop at the terminator.
bool isBlank(unsigned char c) { return c >= 1 && c <= 32; }

// The reader whose file the calling thread is loading.
thread_local HTConfigReader* t_loading = nullptr;

// Reads one physical line into buffer (at most HT_CONFIG_LINE_MAX bytes and
// a NUL). Returns false at end of file. A line longer than the limit is
// consumed to its end and reported through *overLong; a NUL byte inside a
// line becomes a blank, so it cannot cut the line short unseen.
bool readLine(FILE* file, char* buffer, bool* overLong) {
  size_t n = 0;
  bool any = false;
  *overLong = false;
  int c;
  // The line end takes a byte too: 1022 characters and a newline just fit, while 1023 characters
  // and a newline count as over-long.
  while ((c = getc(file)) != EOF) {
    // Set even for a lone newline, which is how an empty line differs from end of file. A last
    // line without a newline is still returned.
    any = true;
    if (n < HT_CONFIG_LINE_MAX) {
      buffer[n++] = c == 0 ? ' ' : static_cast<char>(c);
    } else {
      *overLong = true;
    }
    if (c == '\n') break;
  }
  buffer[n] = 0;
  return any;
}

}  // namespace

HTConfigReader* HTConfigReader_new(void) { return static_cast<HTConfigReader*>(HT_CALLOC(1, sizeof(HTConfigReader))); }

void HTConfigReader_delete(HTConfigReader* reader) {
  // The labels and parser functions are borrowed pointers, so the file name is the one member to
  // free.
  if (!reader) return;
  free(reader->fileName);
  free(reader);
}

// The label pointer is stored without a copy, so the text must outlive the reader.
int HTConfigReader_addParser(HTConfigReader* reader, HTConfigParserFn parser, const char* label) {
  if (!reader || !parser) return 0;
  for (int i = 0; i < HT_CONFIG_PARSERS_MAX; ++i) {
    if (reader->parsers[i]) continue;
    reader->parsers[i] = parser;
    reader->labels[i] = label ? label : "";
    // Keeps the list terminated. The arrays have one entry more than the limit, so filling slot 19
    // writes the terminator into slot 20.
    reader->parsers[i + 1] = nullptr;
    reader->labels[i + 1] = nullptr;
    return 1;
  }
  return 0;
}

void HTConfig_addParser(HTConfigParserFn parser, const char* label) {
  if (HTConfigReader_addParser(HTConfig_reader(), parser, label)) {
    HTTRACE(kTrace, "Parser...... \"%s\" added.\n", label ? label : "");
  } else {
    HTTRACE(kTrace, "Parser...... registry is full; \"%s\" not added.\n", label ? label : "");
  }
}

HTConfigReader* HTConfig_reader(void) {
  // Made on the first call, so parsers can register without a separate set-up step; the language
  // runs this initialisation once even when threads race.
  static HTConfigReader* reader = HTConfigReader_new();
  return reader;
}

int HTConfigReader_stripComment(char* text) { return HTStr_cleanLine(text); }

namespace {

void logAt(const char* file, int line, LTHD* lthd) {
  HTLog_error("Config...... at line %d of %s\n", lthd, line, file ? file : "(no file)");
}

}  // namespace

void HTConfigReader_logWhere(HTConfigReader* reader, LTHD* lthd) {
  if (reader) logAt(reader->fileName, reader->lineNumber, lthd);
}

void HTConfigReader_logSite(const HTDirectiveSite* site, LTHD* lthd) {
  if (site && site->file) logAt(site->file, site->line, lthd);
}

HTConfigReader* HTConfigReader_loading(void) { return t_loading; }

HTDirectiveSite HTConfigReader_directiveSite(void) {
  if (!t_loading || !t_loading->fileName) return HTDirectiveSite{nullptr, 0};
  // The name is copied because the reader frees its own at the next load, while a site may be kept
  // longer.
  return HTDirectiveSite_make(t_loading->fileName, t_loading->directiveLine);
}

HTDirectiveSite HTDirectiveSite_make(const char* file, int line) {
  HTDirectiveSite site{nullptr, line};
  if (file) {
    site.file = strdup(file);
    if (!site.file) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, strlen(file) + 1);
  }
  return site;
}

void HTDirectiveSite_clear(HTDirectiveSite* site) {
  if (!site) return;
  free(site->file);
  site->file = nullptr;
  site->line = 0;
}

void HTConfigReader_error(HTConfigReader* reader, LTHD* lthd, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vHTLog_error(format, lthd, ap);
  va_end(ap);
  HTConfigReader_logWhere(reader, lthd);
}

int HTConfigReader_nextDirective(HTConfigReader* reader, char** words, char** rest, int* count, FILE* file,
                                 int sectionMode, LTHD* lthd) {
  for (;;) {
    bool overLong = false;
    if (!readLine(file, reader->buffer, &overLong)) return 0;
    // Counts blank, comment-only and refused lines as well, so logged numbers match the file as an
    // editor shows it.
    ++reader->lineNumber;
    if (overLong) {
      // The cut-off tail must not be read as a directive of its own.
      HTLog_error("Config...... line %d of configuration file %s is longer than %d bytes; the line is ignored.\n", lthd,
                  reader->lineNumber, reader->fileName ? reader->fileName : "(no file)", HT_CONFIG_LINE_MAX);
      continue;
    }
    // Two copies are needed: splitting into words alters the first, while the second stays in one
    // piece to supply the rest of the line.
    memcpy(reader->line, reader->buffer, strlen(reader->buffer) + 1);
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Config...... line: \"%s\".\n", reader->line);
    if (HTConfigReader_stripComment(reader->buffer)) {
      HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Config...... line without comments: \"%s\".\n", reader->buffer);
    }
    HTStr_cleanLine(reader->line);
    int n = HTStr_words(reader->line, words);
    *count = n;
    // Nothing is left once the comment is gone; the line is skipped in both modes.
    if (n == 0) continue;
    // Lines inside a block may be a single word, so section mode leaves both limits to the parser
    // that reads the block.
    if (!sectionMode) {
      if (n >= HT_WORDS_MAX) {
        HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_CONFIG_LINE_TOO_MANY_WORDS), HT_WORDS_MAX);
        HTTRACE(kTrace, "Skipping.... line with too many arguments.\n");
        continue;
      }
      if (n == 1) {
        HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_DIRECTIVE_TOO_FEW_PARAMS), words[0]);
        HTTRACE(kTrace, "Skipping.... directive \"%s\" w/o arguments.\n", words[0]);
        continue;
      }
    }
    // Steps over leading blanks, the directive word and the blanks after it. For "Port  80 90" the
    // rest begins at "80 90", while the words are "Port", "80" and "90".
    char* p = reader->buffer;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    while (*p && !isBlank(static_cast<unsigned char>(*p))) ++p;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    *rest = p;
    return 1;
  }
}

int HTConfigReader_loadFile(HTConfigReader* reader, HTConfigData* configuration, const char* path, LTHD* lthd) {
  FILE* file = path ? fopen(path, "r") : nullptr;
  if (file) {
    struct stat st;
    // On some platforms fopen succeeds on a directory and the failure shows up at the first read,
    // so directories are turned away here. errno is set after fclose, which may change it.
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
      fclose(file);
      file = nullptr;
      errno = EISDIR;
    }
  }
  if (!file) {
    // With a null path fopen was not called and errno means nothing, hence the fixed code.
    int err = path ? errno : ENOENT;
    HTLog_error(HTMsg(HT_MSG_CONFIG_FILE_OPEN_FAILED), lthd, path ? path : "", err);
    HTTRACE(kTrace, "Config...... can't open config file %s. errno=%d\n", path ? path : "", err);
    return 1;
  }
  // Numbering starts afresh for each file; the registered parsers stay.
  reader->lineNumber = 0;
  reader->directiveLine = 0;
  free(reader->fileName);
  reader->fileName = strdup(path);
  if (!reader->fileName) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, strlen(path) + 1);
  // Remembered so that a load started from within a parser, on another reader, hands the thread
  // back to the outer load when it ends.
  HTConfigReader* outer = t_loading;
  t_loading = reader;

  HTConfigWords words;
  char* rest = nullptr;
  int count = 0;
  while (HTConfigReader_nextDirective(reader, words, &rest, &count, file, 0, lthd)) {
    // Done before the parsers run, so they can compare against one spelling. The messages below
    // therefore show the folded word, not the one in the file.
    HTStr_lower(words[0]);
    // A parser that reads a block moves lineNumber on; this copy keeps pointing at the line that
    // opened the block.
    reader->directiveLine = reader->lineNumber;
    bool claimed = false;
    // The first parser to claim wins, so registration order decides between two that know the same
    // directive.
    for (int i = 0; i < HT_CONFIG_PARSERS_MAX && reader->parsers[i]; ++i) {
      if (reader->parsers[i](reader, configuration, words, rest, count, file, lthd)) {
        HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Config...... parser \"%s\" took directive \"%s\" (vec[1]=\"%s\").\n",
                   reader->labels[i], words[0], count > 1 && words[1] ? words[1] : "NULL");
        claimed = true;
        break;
      }
    }
    if (!claimed) {
      HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_BAD_DIRECTIVE), words[0]);
      HTTRACE(kTrace, "Unknown..... config directive \"%s\" (no one claimed it).\n", words[0]);
    }
  }
  // Tells a read error from a normal end, since both stop the loop. It must be asked before
  // fclose, and errno is saved before later calls can overwrite it.
  bool failed = ferror(file) != 0;
  int err = errno;
  HTTRACE(kTrace, "Config...... parser done loading config file \"%s\"; processed %d lines.\n", path,
          reader->lineNumber);
  fclose(file);
  t_loading = outer;
  // Directives handled before the error have already been given to the parsers; the return value
  // does not undo them.
  if (failed) {
    // A read error leaves the file half read: the load must not count it.
    HTLog_error(HTMsg(HT_MSG_CONFIG_FILE_OPEN_FAILED), lthd, path, err);
    return 1;
  }
  return 0;
}
