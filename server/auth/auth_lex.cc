// The authentication-file lexer.
#include "server/auth/auth_lex.h"

#include <string.h>

#include <string>

#include "corvlib/trace.h"
#include "server/config/config_reader.h"
#include "server/utils/thread_component.h"

namespace {

// Splits a stream or a copied string into the tokens of the authentication files, one per
// HTLex_next call. Characters come from a line buffer that getChar refills from the stream when it
// is used up, and scan groups them into separators and words. All of this lives in the LexState of
// the calling thread, which also holds the last word for HTLex_text. Quoted strings have to be
// switched on after HTLex_reset or lex_fromString, since both switch them off.
constexpr HTTraceComponent kTrace = HT_TRACE_LEXER;

struct LexState {
  std::string line;  // the current line (or the string being read)
  size_t pos = 0;    // read position in line
  bool fromString = false;
  FILE* lastStream = nullptr;
  int lineNumber = 1;
  // One slot only: a second push-back before the next HTLex_next replaces the first.
  int pushBack = LEX_NONE;
  bool quoted = false;
  bool keepQuotes = false;
  std::string token;
  size_t tokenLength = 0;  // characters seen, including dropped ones
  bool templ = false;
  // Not cleared by restart or HTLex_reset, and getChar writes through it, so it must be unset
  // before the reader goes away.
  HTConfigReader* reader = nullptr;
  // Backs the pointer HTLex_itemText returns for words, apart from token, so describing a word
  // leaves HTLex_text intact.
  std::string itemText;
  std::string rest;
};

// The lexer state lives in the thread's word of the "HTAuthLexer"
// component, which starts every request with a fresh line count and no
// input. A thread without the component (one a plug-in started itself)
// lexes with a state of its own.
// No input, the first line, nothing pushed back, quoted strings off.
void restart(LexState& s) {
  s.line.clear();
  s.pos = 0;
  s.fromString = false;
  s.lastStream = nullptr;
  s.lineNumber = 1;
  s.pushBack = LEX_NONE;
  s.quoted = false;
}

struct LexRecord : HTThreadRecord {
  LexState lex;
  void beginRequest(LTHD*) { restart(lex); }
};

using LexComponent = HTThreadComponent<LexRecord>;

LexState& state(LTHD* lthd) {
  // A null lthd stands for the current thread. The fallback state below is not restarted per
  // request, so it depends on its users resetting it.
  if (LexRecord* r = LexComponent::of(lthd ? lthd : HTThreadCtx_current())) return r->lex;
  thread_local LexState own;
  return own;
}

// Reads one physical line of the stream (with its line feed) into s.line.
bool readLine(LexState& s, FILE* stream) {
  s.line.clear();
  s.pos = 0;
  int c;
  while ((c = getc(stream)) != EOF) {
    // The word is handed out as a C string, which an embedded NUL would cut short.
    s.line.push_back(c == 0 ? ' ' : static_cast<char>(c));
    if (c == '\n') break;
  }
  // A last line without a line feed still counts as read; false means that not one byte was left.
  return !s.line.empty();
}

// The next byte as an unsigned value, or -1 at the end of the input.
int getChar(LexState& s, FILE* stream) {
  // The cast keeps byte 0xFF at 255; as a negative char it would look like the -1 that marks the
  // end of input.
  if (s.pos < s.line.size()) return static_cast<unsigned char>(s.line[s.pos++]);
  if (s.fromString || !stream) return -1;
  HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Lexer....... trying to get a new line.\n");
  if (!readLine(s, stream)) {
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Lexer....... sorry, no more to read.\n");
    return -1;
  }
  if (s.reader) ++s.reader->lineNumber;
  HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Lexer....... read \"%s\" (extent=%d).\n", s.line.c_str(),
             static_cast<int>(s.line.size()));
  // readLine succeeded, so the buffer holds at least one byte and pos is 0.
  return static_cast<unsigned char>(s.line[s.pos++]);
}

void ungetChar(LexState& s, int c) {
  if (s.pos > 0) {
    s.line[--s.pos] = static_cast<char>(c);
  } else {
    s.line.insert(s.line.begin(), static_cast<char>(c));
  }
}

void addChar(LexState& s, int c) {
  // The length counts on past the limit so that the trace appears once: character 255 is stored,
  // the 256th makes the length 256 and is traced, and later ones are dropped silently.
  if (s.tokenLength++ < HT_LEX_TOKEN_MAX) {
    s.token.push_back(static_cast<char>(c));
  } else if (s.tokenLength == HT_LEX_TOKEN_MAX + 1) {
    HTTRACE(kTrace, "HTLex....... String too long - truncated:\n%s\n", s.token.c_str());
  }
}

bool isSeparator(int c) {
  switch (c) {
    case ' ':
    case '\t':
    case '!':
    case '(':
    case ')':
    case ',':
    case ':':
    case '@':
    case '}': return true;
    default: return false;
  }
}

// A length of 0 outside quotes means that no word has begun, so a separator is then a token
// itself; otherwise it ends the word.
int scan(LexState& s, FILE* stream) {
  s.token.clear();
  s.tokenLength = 0;
  s.templ = false;
  bool inQuote = false;
  for (;;) {
    int c = getChar(s, stream);
    // In "a#b" the '#' is part of the word. A comment stops at its line feed, which is still
    // returned as LEX_REC_SEP.
    if (s.tokenLength == 0 && !inQuote && c == '#') {
      while (c != -1 && c != '\n') c = getChar(s, stream);
    }
    bool ends = c == -1 || c == '\r' || c == '\n';
    if (ends || (isSeparator(c) && !inQuote)) {
      if (s.tokenLength == 0 && !inQuote) {
        switch (c) {
          case '\n': ++s.lineNumber; return LEX_REC_SEP;
          case -1: return LEX_EOF;
          case '!': return LEX_DN_SIGN;
          case '(': return LEX_OPEN_PAREN;
          case ')': return LEX_CLOSE_PAREN;
          case ',': return LEX_ITEM_SEP;
          case ':': return LEX_FIELD_SEP;
          case '@': return LEX_AT_SIGN;
          case '}': return LEX_CLOSE_BRACE;
          default: continue;  // blank, tab, carriage return
        }
      }
      // A line end inside an unclosed quote ends the word as well.
      if (c != -1) ungetChar(s, c);
      return s.templ ? LEX_TMPL_STR : LEX_ALPH_STR;
    }
    // A quote may open in mid-word and its partner ends the word: ab"c d" gives abc d without the
    // quotes. An empty pair gives an empty word.
    if (c == '"' && s.quoted) {
      if (s.keepQuotes) addChar(s, c);
      if (!inQuote) {
        inQuote = true;
        continue;
      }
      return s.templ ? LEX_TMPL_STR : LEX_ALPH_STR;
    }
    addChar(s, c);
    if (c == '*') s.templ = true;
  }
}

}  // namespace

void HTLex_registerContext(void) { LexComponent::registerOnce("HTAuthLexer"); }

void HTLex_reset(LTHD* lthd) {
  LexState& s = state(lthd);
  restart(s);
  s.keepQuotes = false;
  s.token.clear();
  s.tokenLength = 0;
  s.templ = false;
  HTTRACE(kTrace, "Lexer....... reset.\n");
}

int lex_fromString(const char* text, LTHD* lthd) {
  size_t length = text ? strlen(text) : 0;
  // A refused text returns before the reset, leaving the earlier input in place, so callers must
  // check the result.
  if (!text || length > HT_LEX_STRING_MAX) {
    HTTRACE(kTrace, "Lexer....... can't read from a %d-byte string.\n", static_cast<int>(length));
    return 0;
  }
  HTLex_reset(lthd);
  LexState& s = state(lthd);
  s.line.assign(text, length);
  for (char& c : s.line) {
    if (c == 0) c = ' ';
  }
  // Set after HTLex_reset, which clears it.
  s.fromString = true;
  HTTRACE(kTrace, "Lexer....... reading from string \"%s\".\n", text);
  return 1;
}

int HTLex_next(FILE* stream, LTHD* lthd) {
  LexState& s = state(lthd);
  // While a string is being read the stream argument is ignored.
  if (!s.fromString && stream != s.lastStream) {
    // A new stream: its own lines, counted from 1.
    s.lastStream = stream;
    s.line.clear();
    s.pos = 0;
    s.lineNumber = 1;
  }
  int token;
  // The word buffer is not touched here, so a pushed-back word can still be read with HTLex_text.
  if (s.pushBack != LEX_NONE) {
    token = s.pushBack;
    s.pushBack = LEX_NONE;
  } else {
    token = scan(s, stream);
  }
  if (HTTRACE_ON(kTrace)) tfprintf(stderr, "Lexer....... returning %d [%s].\n", token, HTLex_itemText(token, lthd));
  return token;
}

void HTLex_pushBack(int token, LTHD* lthd) {
  state(lthd).pushBack = token;
  HTTRACE(kTrace, "Lexer....... pushed back token %d.\n", token);
}

int HTLex_pending(LTHD* lthd) { return state(lthd).pushBack; }

const char* HTLex_itemText(int token, LTHD* lthd) {
  LexState& s = state(lthd);
  switch (token) {
    case LEX_NONE: return "NO-LEX-ITEM";
    case LEX_EOF: return "end-of-file";
    case LEX_REC_SEP: return "record separator (newline)";
    case LEX_FIELD_SEP: return "field separator ':'";
    case LEX_ITEM_SEP: return "item separator ','";
    case LEX_OPEN_PAREN: return "'('";
    case LEX_CLOSE_PAREN: return "')'";
    case LEX_AT_SIGN: return "address qualifier '@'";
    case LEX_ALPH_STR: s.itemText = "alphanumeric string: " + s.token; return s.itemText.c_str();
    case LEX_TMPL_STR: s.itemText = "template string: " + s.token; return s.itemText.c_str();
    case LEX_CLOSE_BRACE: return "'}'";
    case LEX_DN_SIGN: return "DN qualifier '!'";
    default: return "UNKNOWN-LEX-ITEM";
  }
}

// No sign, blank or range is considered: "007" gives 1, "-5" gives 0.
int HTLex_isNumber(const char* text) {
  if (!text || !*text) return 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  return 1;
}

const char* HTLex_text(LTHD* lthd) { return state(lthd).token.c_str(); }

int HTLex_lineNumber(LTHD* lthd) { return state(lthd).lineNumber; }

void HTLex_setQuoted(int on, int keep, LTHD* lthd) {
  state(lthd).quoted = on != 0;
  state(lthd).keepQuotes = keep != 0;
}

void HTLex_getQuoted(int* on, int* keep, LTHD* lthd) {
  if (on) *on = state(lthd).quoted;
  if (keep) *keep = state(lthd).keepQuotes;
}

void HTLex_setReader(HTConfigReader* reader, LTHD* lthd) { state(lthd).reader = reader; }

const char* HTLex_restOfLine(FILE* stream, int max, LTHD* lthd) {
  LexState& s = state(lthd);
  s.rest.clear();
  for (;;) {
    int c = getChar(s, stream);
    if (c == -1) break;
    if (c == '\n') {
      // scan never sees this line feed, so it is counted here.
      ++s.lineNumber;
      break;
    }
    // Characters beyond max are still consumed, so the next token starts on the following line.
    if (c != '\r' && static_cast<int>(s.rest.size()) < max) s.rest.push_back(static_cast<char>(c));
  }
  return s.rest.c_str();
}
