// The "Server Side Include Stream": its creation and release, the directive
// buffers, and the scanner from plain text through comments, directives,
// their attribute texts and variable references to the error reports.
#include "server/cgi/ssi_stream.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/btree.h"
#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/trace.h"
#include "server/streams/builders.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_SSI;
constexpr const char* kServlet = "servlet";
constexpr const char* kServletClose = "</servlet>";

// The cast holds only while base is the first member of HTSSIStream: SSI_new hands out &s->base,
// and each stream entry point comes back through here.
HTSSIStream* ssiOf(HTRespStream* s) { return reinterpret_cast<HTSSIStream*>(s); }

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Empty runs and a stream without a target are dropped here, so the scanner can pass a run of
// length 0, as it does when a block starts with '<'.
void put(HTSSIStream* s, const char* data, int n) {
  if (n > 0 && s->base.target) HTRespStream_putBlock(s->base.target, data, n);
}

// Formats into a stack buffer first and goes to the heap only for long results. The arguments are
// read through a copy the first time, because a va_list that vsnprintf has used can't be read
// again for the second pass.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    out = fmt;
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // One byte more than the text, for the NUL that vsnprintf writes, then trimmed off again. With
    // n = 512 the stack buffer is one byte short, so this branch sizes the string to 513 and cuts
    // it back to 512.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// Takes the address of the stream's chunk pointer because SSIssibc can return a newly added last
// chunk. Joining and clearing both start from that pointer, so it has to follow the chain's end.
void append(HTSSIStream* s, SSIChunk** chain, const char* text, int n) {
  *chain = SSIssibc(*chain, "directive", text, n, &s->appendStatus, s->lthd);
}
void appendChar(HTSSIStream* s, SSIChunk** chain, char c) { append(s, chain, &c, 1); }

char* join(HTSSIStream* s, SSIChunk* chain) { return SSI_joinChunks(chain, "directive", s->lthd); }

void clearDirective(HTSSIStream* s) {
  SSI_clearChunks(s->directivebuf);
  SSI_clearChunks(s->directivevar);
  SSI_clearChunks(s->directiveval);
}

void setMessage(HTSSIStream* s, const std::string& text) { s->message = HTPool_strdup(text.c_str(), s->lthd); }

// The buffer the dash states give held-back dashes to.
SSIChunk** bufferOf(HTSSIStream* s, int state) {
  switch (state) {
    case 27: return &s->directivevar;
    case 28: return &s->directiveval;
    case 26: return &s->directivevarref;
    // Any other state means trailing text. A held-back dash is real text there, so it sets
    // extraText and endDirective then writes the buffer out as a comment.
    default: s->extraText = 1; return &s->directivebuf;
  }
}

// The character an escape turns a letter into, or 0.
char escapeOf(int c) {
  // Callers test the result for two purposes: whether the letter belongs to an escape at all, and
  // which byte to store. After a backslash 'n' becomes a newline; without one it stays 'n'.
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
  }
}

// ---- Directive names and keywords ----

struct NameRow {
  const char* name;
  int kind;
  // The scanner state that takes over once state 11 has skipped the blanks, and for CONFIG words
  // also the '='.
  int next;
  // 1 for directives with two texts, VAR and then VALUE; endText then goes on to the second
  // instead of running the directive after the first.
  int getValue;
};

// The next states are: 10 reads another word, 20 expects VAR, 24 FILE or VIRTUAL, and 25 CGI.
const NameRow kDirectives[] = {
    {"CONFIG", SSI_CONFIG, 10, 0},     {"ECHO", SSI_ECHO, 20, 0},     {"EXEC", SSI_EXEC, 25, 0},
    {"FLASTMOD", SSI_FLASTMOD, 24, 0}, {"FSIZE", SSI_FSIZE, 24, 0},   {"INCLUDE", SSI_INCLUDE, 24, 0},
    {"SET", SSI_SET, 20, 1},           {"GLOBAL", SSI_GLOBAL, 20, 1},
};
// These words take the place of an attribute name, so they lead straight to the text in state 27.
const NameRow kConfigWords[] = {
    {"TIMEFMT", SSI_TIMEFMT, 27, 0},
    {"SIZEFMT", SSI_SIZEFMT, 27, 0},
    {"ERRMSG", SSI_ERRMSG, 27, 0},
    {"CMNTMSG", SSI_CMNTMSG, 27, 0},
};

// The directive name has ended at c; true when c is consumed.
bool endName(HTSSIStream* s) {
  // The name is copied out before its buffer is cleared, since the error messages for states 980
  // and 989 still quote it.
  s->directiveName = join(s, s->directivebuf);
  SSI_clearChunks(s->directivebuf);
  s->findEqual = 0;
  s->getValue = 0;
  if (!s->configMode) {
    for (const NameRow& row : kDirectives) {
      if (HTKeyword_compare(s->directiveName, row.name) != 0) continue;
      s->kind = row.kind;
      s->getValue = row.getValue;
      // Sends the next word through this function again, this time against kConfigWords. For
      // "config timefmt=" the first pass matches CONFIG and the second TIMEFMT.
      if (row.kind == SSI_CONFIG) s->configMode = 1;
      s->state = 11;
      s->nextState = row.next;
      return true;
    }
  } else {
    for (const NameRow& row : kConfigWords) {
      if (HTKeyword_compare(s->directiveName, row.name) != 0) continue;
      s->kind = row.kind;
      s->configMode = 0;
      s->findEqual = 1;
      s->refTarget = 'R';
      s->state = 11;
      s->nextState = row.next;
      // The ending character is left for state 11, because in "timefmt=" it is the '=' that
      // findEqual asks for.
      return false;
    }
  }
  s->state = 980;
  return true;
}

// The keyword of states 20, 21, 24 and 25 has ended.
void endKeyword(HTSSIStream* s) {
  // The word is in upper case already, as the scanner converts each letter, so plain strcmp is
  // enough. On a mismatch the buffer stays filled, because the error state quotes the word it
  // found.
  char* word = join(s, s->directivebuf);
  int matched = 0;
  switch (s->state) {
    case 20:
      if (strcmp(word, "VAR") == 0) matched = 27;
      if (!matched) s->state = 982;
      break;
    case 21:
      if (strcmp(word, "VALUE") == 0) {
        // Tells endReference which text an expanded variable belongs to: 'L' for directiveval, 'R'
        // for directivevar.
        s->refTarget = 'L';
        s->findEqual = 1;
        s->state = 11;
        s->nextState = 28;
        SSI_clearChunks(s->directivebuf);
        return;
      }
      s->state = 981;
      break;
    case 24:
      if (strcmp(word, "FILE") == 0 || strcmp(word, "VIRTUAL") == 0) {
        s->pathKind = word[0];
        matched = 27;
      } else {
        s->state = 985;
      }
      break;
    case 25:
      if (strcmp(word, "CGI") == 0) {
        s->execKind = 'G';
        matched = 27;
      } else {
        // CMD is a known word that gets its own "unsupported" report; other words are reported as
        // a missing CGI.
        s->state = strcmp(word, "CMD") == 0 ? 999 : 986;
      }
      break;
  }
  if (!matched) return;
  s->refTarget = 'R';
  s->findEqual = 1;
  s->state = 11;
  s->nextState = 27;
  SSI_clearChunks(s->directivebuf);
}

// Length of the longest word a state accepts, or 0 for no limit, as in state 24. The scanner stops
// a longer word at once: "VARX" fails in state 20 at its fourth letter.
int keywordLimit(int state) { return state == 20 || state == 25 ? 3 : state == 21 ? 5 : 0; }

// An attribute text is complete.
void endText(HTSSIStream* s) {
  s->quoted = 0;
  s->escape = 0;
  // First text of SET or GLOBAL: it stays in directivevar while state 21 reads VALUE. The flag is
  // cleared so that the next call, with the value complete, runs the directive.
  if (s->getValue) {
    s->getValue = 0;
    s->state = 11;
    s->nextState = 21;
    return;
  }
  char* var = join(s, s->directivevar);
  char* value = join(s, s->directiveval);
  int status = 0;
  char* reason = nullptr;
  // The result of process_directive is the scanner's next state, so a return of 980 or more goes
  // straight to errorState.
  s->state = process_directive(s, s->kind, var, value, &status, &reason, 0);
  // State 989 quotes both texts in its message and clears them itself, so they must survive until
  // then.
  if (s->state != 989) {
    SSI_clearChunks(s->directivevar);
    SSI_clearChunks(s->directiveval);
  }
}

// A variable reference is complete.
void endReference(HTSSIStream* s) {
  char* name = join(s, s->directivevarref);
  SSI_clearChunks(s->directivevarref);
  s->escape = 0;
  // A reference to an undefined variable expands to nothing.
  char* value = process_varref(s, name);
  bool intoValue = s->refTarget == 'L';
  // The value goes into the buffer directly and not back through the scanner, so an '&', a quote
  // or "-->" inside it has no special meaning.
  if (value) append(s, intoValue ? &s->directiveval : &s->directivevar, value, static_cast<int>(strlen(value)));
  s->state = intoValue ? 28 : 27;
}

void endDirective(HTSSIStream* s) {
  // Text between the last attribute and "-->" isn't lost but shown after the CMNTMSG text. Blanks
  // alone don't set extraText, so an ordinary directive writes nothing here.
  if (s->extraText) {
    char* text = join(s, s->directivebuf);
    SSI_write(s, format("<!-- %s %s -->", SSI_var(s->lthd, "CMNTMSG"), text).c_str());
  }
  s->extraText = 0;
  s->configMode = 0;
  s->getValue = 0;
  s->findEqual = 0;
  s->escape = 0;
  s->quoted = 0;
  clearDirective(s);
  SSI_clearChunks(s->directivevarref);
  s->state = 1;
}

// ---- Error reports ----

void report(HTSSIStream* s) {
  std::string text = format("%s %s", SSI_var(s->lthd, "ERRMSG"), s->message ? s->message : "");
  HTLog_error("%s", s->lthd, text.c_str());
  // The texts can carry expanded variables, a request header among them.
  const char* shown = SSI_escape(text.c_str(), s->lthd);
  // Chooses the visible form for a single report; the flag is reset so that later errors go into a
  // comment again.
  if (s->showInPre) {
    SSI_write(s, "<PRE>\n\n");
    SSI_write(s, shown);
    SSI_write(s, "\n\n</PRE>");
    s->showInPre = 0;
  } else {
    SSI_write(s, "<!--");
    SSI_write(s, shown);
    SSI_write(s, "-->\n");
  }
  // The rest of the faulty directive is read as trailing text up to its "-->", where endDirective
  // resets the scanner.
  s->state = 12;
}

void expected(HTSSIStream* s, const char* word) {
  // The word found is joined into the message before the buffer is cleared; the other order would
  // report an empty word.
  setMessage(s, format(HTMsg(HT_MSG_SSI_EXPECTED), word, join(s, s->directivebuf)));
  SSI_clearChunks(s->directivebuf);
}

// Works in steps without reading input: a specific state builds the message and moves to 1000,
// which reports it and moves to 12. The servlet states 991 and 992 write their own report and
// return to plain text.
void errorState(HTSSIStream* s) {
  switch (s->state) {
    case 980: setMessage(s, format(HTMsg(HT_MSG_SSI_BAD_DIRECTIVE), s->directiveName ? s->directiveName : "")); break;
    case 981: expected(s, "VALUE"); break;
    case 982: expected(s, "VAR"); break;
    case 985: expected(s, "FILE or VIRTUAL"); break;
    case 986: expected(s, "CGI"); break;
    case 990: expected(s, "="); break;
    case 987:
      // The scanner noted in errorState whether the variable (27) or the value (28) was being
      // read, so the message quotes the text that failed.
      setMessage(s, format(HTMsg(HT_MSG_SSI_BAD_DIRECTIVE_TEXT),
                           join(s, s->errorState == 27 ? s->directivevar : s->directiveval)));
      SSI_clearChunks(s->directivevar);
      SSI_clearChunks(s->directiveval);
      break;
    case 988:
      setMessage(s, format(HTMsg(HT_MSG_SSI_BAD_VARREF), join(s, s->directivevarref)));
      SSI_clearChunks(s->directivevarref);
      break;
    case 989:
      setMessage(s, format(HTMsg(HT_MSG_SSI_DIRECTIVE_FAILED), s->directiveName ? s->directiveName : "",
                           join(s, s->directivevar), join(s, s->directiveval)));
      SSI_clearChunks(s->directivevar);
      SSI_clearChunks(s->directiveval);
      break;
    case 999:
      setMessage(s, format(HTMsg(HT_MSG_SSI_UNSUPPORTED), join(s, s->directivebuf)));
      SSI_clearChunks(s->directivebuf);
      break;
    case 991: s->state = 992; return;
    case 992: {
      HTSSIRequest* c = HTSSI_request(s->lthd);
      const char* head = "[an error occurred while processing this servlet tag]";
      const char* name = c && c->servletName ? c->servletName : "-unknown-";
      const char* code = c && c->servletCode ? c->servletCode : "-unknown-";
      // The log line carries the servlet's name and code, while the page gets only the fixed text
      // and the message, escaped.
      std::string text = format("%s Name=\"%s\" Code=\"%s\" %s", head, name, code, s->message ? s->message : "");
      HTLog_error("%s", s->lthd, text.c_str());
      SSI_write(s, "<!--");
      SSI_write(s, SSI_escape(format("%s %s", head, s->message ? s->message : "").c_str(), s->lthd));
      SSI_write(s, "-->\n");
      clearDirective(s);
      // The whole servlet tag has been consumed by now and no "-->" is to come, so scanning
      // resumes as text and not in state 12.
      s->state = 1;
      return;
    }
    case 998: {
      HTLog_error("%s", s->lthd, HTMsg(HT_MSG_SSI_NO_STORAGE));
      SSI_write(s, "<!--");
      SSI_write(s, HTMsg(HT_MSG_SSI_NO_STORAGE));
      SSI_write(s, "-->\n");
      HTMemory_outOfMemory("QTRWSSI", "HTSSI", __LINE__, static_cast<size_t>(s->failedSize));
    }
    case 1000: report(s); return;
    default: break;
  }
  s->state = 1000;
}

// ---- The servlet body ----

void servletCharacter(HTSSIStream* s, char c) {
  // Matches "</servlet>" one character at a time in any letter case, with closeLength as the
  // position reached. The characters are kept as written in closeSeen, since they go into the body
  // if the match fails.
  if (tolower(static_cast<unsigned char>(c)) == kServletClose[s->closeLength]) {
    s->closeSeen[s->closeLength++] = c;
    // 10 is the length of "</servlet>".
    if (s->closeLength < 10) return;
    s->closeLength = 0;
    char* body = join(s, s->directiveval);
    char* text = join(s, s->directivevar);
    int status = 0;
    char* reason = nullptr;
    int next = SSI_servletTag(s, body, text, &status, &reason);
    if (next == 12) clearDirective(s);
    // The error states pass through to errorState; every other result, 12 included, becomes plain
    // text, because a servlet tag has no "-->" to wait for.
    s->state = next == 991 || next == 992 || next == 998 || next == 989 ? next : 1;
    if (next == 989) s->kind = SSI_EXEC;
    return;
  }
  // A broken match gives its characters back to the body, and only '<' can start a new one. For
  // "</ser<" the five held characters are appended and the last '<' becomes the first of the next
  // try.
  if (s->closeLength > 0) {
    append(s, &s->directiveval, s->closeSeen, s->closeLength);
    s->closeLength = 0;
    if (c == '<') {
      s->closeSeen[s->closeLength++] = c;
      return;
    }
  }
  appendChar(s, &s->directiveval, c);
}

// ---- The scanner ----

int ssiBlock(HTRespStream* stream, const char* data, int length) {
  // The whole position in the page is kept in the stream, not in locals, so a directive can be
  // split between blocks at any byte. In the switch, break consumes the character, while continue
  // leaves it to be read again by the new state unless pos was moved first.
  HTSSIStream* s = ssiOf(stream);
  if (s->freed || !data) return 0;
  LTHD* l = s->lthd;
  // The earlier value is restored at the end, so a nested call on the same thread doesn't clear
  // the mark of the call around it.
  int outer = l ? l->HTSSIInBlock : 0;
  if (l) l->HTSSIInBlock = 1;
  int pos = 0;
  for (;;) {
    // Checked before the end of the block, so an error raised by the last byte is still reported
    // in this call.
    if (s->state >= 980) {
      errorState(s);
      continue;
    }
    if (pos >= length) break;
    char c = data[pos];
    switch (s->state) {
      case 1: {
        // Plain text is passed on in one piece up to the next '<', which is held back until it is
        // known what it opens. For "ab<!--" two bytes are written and scanning goes on at the '!'.
        const char* lt = static_cast<const char*>(memchr(data + pos, '<', static_cast<size_t>(length - pos)));
        int end = lt ? static_cast<int>(lt - data) : length;
        put(s, data + pos, end - pos);
        pos = lt ? end + 1 : length;
        if (lt) s->state = 2;
        continue;
      }
      case 2:
        if (c == '!') {
          s->state = 3;
        } else if (c == 's' || c == 'S') {
          // The bytes are kept with their own letter case, to be written unchanged if this turns
          // out not to be a servlet tag.
          s->servletPrefix[0] = '<';
          s->servletPrefix[1] = c;
          s->servletPrefixLength = 2;
          s->state = 30;
        } else {
          // The character is read again as text, so that "<<!--#" still
          // opens a directive.
          put(s, "<", 1);
          s->state = 1;
          continue;
        }
        break;
      case 3:
      case 4:
        if (c == '-') {
          ++s->state;
        } else {
          // Gives back what was held: "<!" when the first dash is missing, "<!-" when the second
          // is.
          put(s, "<!-", s->state == 3 ? 2 : 3);
          s->state = 1;
          continue;
        }
        break;
      case 5:
        if (c == '#') {
          clearDirective(s);
          s->state = 10;
          break;
        }
        put(s, "<!--", 4);
        s->state = 6;
        // The character is read again in state 6, so that a dash right after "<!--" counts towards
        // the comment's end.
        continue;
      case 6:
      case 7:
      case 8: {
        // An ordinary comment: every byte passes; the run up to the
        // comment's end (or the block's) is written at once.
        int start = pos;
        while (pos < length && s->state != 1) {
          char d = data[pos++];
          switch (s->state) {
            case 6:
              if (d == '-') s->state = 7;
              break;
            case 7:
              if (d == '-') {
                s->blankAfterDashes = 0;
                s->state = 8;
              } else {
                s->state = 6;
              }
              break;
            case 8:
              if (d == '>') {
                s->state = 1;
              } else if (isBlank(static_cast<unsigned char>(d))) {
                s->blankAfterDashes = 1;
              } else if (d == '-') {
                // After a blank a dash starts a new pair, so "-- ->" doesn't end the comment but
                // "-- -->" does. Without a blank the state stays, so "--->" ends it too, as does
                // "-- >".
                if (s->blankAfterDashes) s->state = 7;
              } else {
                s->state = 6;
              }
              break;
          }
        }
        put(s, data + start, pos - start);
        continue;
      }
      case 10:
        if (isLetter(c)) {
          appendChar(s, &s->directivebuf, static_cast<char>(toupper(c)));
          break;
        }
        if (endName(s)) break;
        continue;
      case 11:
        if (isBlank(static_cast<unsigned char>(c))) break;
        if (s->findEqual) {
          if (c == '=') {
            // State 11 goes on after the '=', to skip the blanks behind it and to see an opening
            // quote.
            s->findEqual = 0;
          } else {
            s->state = 990;
            continue;
          }
          break;
        }
        // A quote opens a text only; before a keyword it is passed on as an ordinary character and
        // ends the empty word.
        if (c == '"' && (s->nextState == 27 || s->nextState == 28)) {
          s->quoted = 1;
          s->state = s->nextState;
          break;
        }
        s->quoted = 0;
        s->state = s->nextState;
        continue;
      case 20:
      case 21:
      case 24:
      case 25:
        if (isLetter(c)) {
          appendChar(s, &s->directivebuf, static_cast<char>(toupper(c)));
          int limit = keywordLimit(s->state);
          if (limit && s->directivebuf->used > limit) {
            s->state = s->state == 20 ? 982 : s->state == 21 ? 981 : 986;
          }
          break;
        }
        endKeyword(s);
        continue;
      case 27:
      case 28: {
        // Remembers where to return to when a dash sends the scanner through states 13 and 14.
        s->nextState = s->state;
        s->errorState = s->state;
        SSIChunk** buffer = s->state == 27 ? &s->directivevar : &s->directiveval;
        // An escape counts for one character: the flag is taken and cleared here, and set again
        // only by an unescaped backslash.
        bool esc = s->escape != 0;
        s->escape = 0;
        if (isBlank(static_cast<unsigned char>(c))) {
          if (esc) {
            if (s->quoted) {
              append(s, buffer, "\\", 1);
              appendChar(s, buffer, c);
            }
            s->state = 987;
            continue;
          }
          if (!s->quoted) {
            endText(s);
            continue;
          }
          appendChar(s, buffer, c);
        } else if (c == '"') {
          if (esc) {
            appendChar(s, buffer, c);
          } else if (s->quoted) {
            // The continue skips the common increment, so the closing quote is consumed here;
            // otherwise it would be read again as trailing text.
            ++pos;
            endText(s);
            continue;
          } else {
            s->state = 987;
            continue;
          }
        } else if (c == '&') {
          if (esc) {
            appendChar(s, buffer, c);
          } else {
            s->state = 26;
          }
        } else if (c == '-') {
          if (esc) {
            appendChar(s, buffer, c);
          } else {
            // The dash is held back, even inside quotes, because "-->" ends the directive
            // anywhere. In "a-b" state 13 sees the 'b', puts the dash into the buffer and returns
            // here; "\-" is stored at once.
            s->state = 13;
          }
        } else if (c == '\\') {
          if (esc) {
            appendChar(s, buffer, c);
          } else {
            s->escape = 1;
          }
        } else if (escapeOf(c)) {
          appendChar(s, buffer, esc ? escapeOf(c) : c);
        } else if (c == '?' || c == '\'' || c == '.' || !esc) {
          appendChar(s, buffer, c);
        } else {
          // An unknown escape such as "\q" is an error; both characters are stored first so that
          // the message shows them.
          append(s, buffer, "\\", 1);
          appendChar(s, buffer, c);
          s->state = 987;
          continue;
        }
        break;
      }
      case 26: {
        bool esc = s->escape != 0;
        s->escape = 0;
        // Either ';' or '.' ends a reference and is dropped with it. An escaped one belongs to the
        // name.
        if ((c == ';' && !esc) || (c == '.' && !esc)) {
          ++pos;
          endReference(s);
          continue;
        }
        if (c == '.') {
          appendChar(s, &s->directivevarref, c);
        } else if (c == '"' || c == '&') {
          appendChar(s, &s->directivevarref, c);
          if (!esc) {
            ++pos;
            s->state = 988;
            continue;
          }
        } else if (c == '-' && !esc) {
          s->nextState = 26;
          s->state = 13;
        } else if (c == '\\' && !esc) {
          s->escape = 1;
        } else if (c == '-' || c == '\\') {
          appendChar(s, &s->directivevarref, c);
        } else if (escapeOf(c)) {
          appendChar(s, &s->directivevarref, esc ? escapeOf(c) : c);
        } else if (c == '?' || c == '\'' || !esc) {
          appendChar(s, &s->directivevarref, c);
        } else {
          append(s, &s->directivevarref, "\\", 1);
          appendChar(s, &s->directivevarref, c);
          ++pos;
          s->state = 988;
          continue;
        }
        break;
      }
      case 12:
        if (c == '-') {
          s->nextState = 12;
          s->state = 13;
          break;
        }
        appendChar(s, &s->directivebuf, c);
        if (!isBlank(static_cast<unsigned char>(c))) s->extraText = 1;
        break;
      case 13:
        if (c == '-') {
          s->state = 14;
          break;
        }
        // A single dash was plain text: it goes to the buffer it was held from, and the character
        // is read again there.
        append(s, bufferOf(s, s->nextState), "-", 1);
        s->state = s->nextState;
        continue;
      case 14:
        if (c == '>') {
          endDirective(s);
          break;
        }
        // Of three dashes the first is text and the last two may still begin "-->", so one is
        // released and two stay held.
        if (c == '-') {
          append(s, bufferOf(s, s->nextState), "-", 1);
          break;
        }
        append(s, bufferOf(s, s->nextState), "--", 2);
        s->state = s->nextState;
        continue;
      case 29: servletCharacter(s, c); break;
      default:
        if (s->state >= 30 && s->state <= 35) {
          // State 30 compares with index 1, the 'e', as the 's' was matched in state 2; the 't' in
          // state 35 leads to 36. For "<seat" the 'a' fails and "<se" is written as text.
          if (tolower(static_cast<unsigned char>(c)) == kServlet[s->state - 29]) {
            s->servletPrefix[s->servletPrefixLength++] = c;
            ++s->state;
            break;
          }
          put(s, s->servletPrefix, s->servletPrefixLength);
          s->servletPrefixLength = 0;
          s->state = 1;
          continue;
        }
        if (s->state == 36) {
          // "<servlet>" without attributes passes through as text. Any other character is consumed
          // as the separator, so the body collected in state 29 starts after it.
          if (c == '>') {
            put(s, s->servletPrefix, s->servletPrefixLength);
            put(s, ">", 1);
            s->state = 1;
          } else {
            clearDirective(s);
            s->closeLength = 0;
            s->state = 29;
          }
          s->servletPrefixLength = 0;
          break;
        }
        s->state = 1;
        continue;
    }
    ++pos;
  }
  if (l) l->HTSSIInBlock = outer;
  return 0;
}

const char* directiveName(HTSSIStream* s) { return s->directiveName ? s->directiveName : ""; }

int release(HTRespStream* stream, bool abort) {
  HTSSIStream* s = ssiOf(stream);
  // A second free or abort does nothing, so the depth is lowered and the target released only
  // once.
  if (s->freed) {
    HTTRACE(kTrace, "SSI: the stream already freed.\n");
    return 0;
  }
  s->freed = 1;
  LTHD* l = s->lthd;
  if (s->state >= 10) {
    HTLog_error("%s", l, HTMsg(abort ? HT_MSG_SSI_INCOMPLETE_ABORT : HT_MSG_SSI_INCOMPLETE_FREE));
    HTTRACE(kTrace, "SSI: unfinished directive %s dropped (state = %d)\n", directiveName(s), s->state);
  }
  // Has to come before the target is freed below. An abort drops the held-back bytes.
  if (!abort) SSI_flush(s);
  HTSSIRequest* c = HTSSI_request(l);
  if (c && c->depth > 0) --c->depth;
  SSI_deleteVarList(s->locals);
  s->locals = nullptr;
  // Only the stream that set up the request's variables releases them and the target; a nested
  // stream leaves both to it. The lists are set to null so that a later stream finds none and sets
  // them up again.
  if (s->doFree) {
    if (c) {
      SSI_deleteVarList(c->vars);
      SSI_deleteVarList(c->envVars);
      SSI_deleteVarList(c->userVars);
      c->vars = c->envVars = c->userVars = nullptr;
    }
    return abort ? HTRespStream_abort(s->base.target) : HTRespStream_free(s->base.target);
  }
  return 0;
}

const HTRespStreamClass kSSIClass = {
    .name = "Server Side Include Stream",
    .free = HTSSI_free,
    .abort = HTSSI_abort,
    .put_character = SSI_pc,
    .put_string = SSI_ps,
    .put_block = ssiBlock,
    .query = HTRespStream_defaultQuery,
    .message = HTRespStream_defaultMessage,
    .put_headers = HTRespStream_defaultPutHdrs,
};

}  // namespace

// ---- Directive buffers ----

SSIChunk* SSI_newChunk(const char*, LTHD* lthd) {
  return static_cast<SSIChunk*>(HTPool_calloc(1, sizeof(SSIChunk), lthd));
}

SSIChunk* SSIssibc(SSIChunk* last, const char* name, const char* text, int n, int* status, LTHD* lthd) {
  // The search for the write position starts at the chain's end and goes back over empty chunks,
  // so a cleared chain is filled from its front again without new allocations.
  if (!last || n <= 0) return last;
  SSIChunk* c = last;
  while (c->prev && c->used == 0) c = c->prev;
  while (n > 0) {
    if (c->used == kSSIChunkText) {
      if (!c->next) {
        HTTRACE(kTrace, "SSIssibc: Allocating another buffer for %s\n", name);
        SSIChunk* fresh = SSI_newChunk(name, lthd);
        if (!fresh) {
          // The text that fitted stays in the chain; the caller learns of the cut only through the
          // status.
          if (status) *status = 998;
          break;
        }
        fresh->prev = c;
        c->next = fresh;
        last = fresh;
      }
      c = c->next;
      continue;
    }
    // Fills the chunk before moving on: with room for 3 and 5 bytes to add, 3 go here and 2 into
    // the next chunk. Since used can reach kSSIChunkText, text needs one more byte for the NUL.
    int room = kSSIChunkText - c->used;
    int take = n < room ? n : room;
    memcpy(c->text + c->used, text, static_cast<size_t>(take));
    c->used += take;
    c->text[c->used] = 0;
    text += take;
    n -= take;
  }
  return last;
}

char* SSI_joinChunks(SSIChunk* last, const char*, LTHD* lthd) {
  // Without a chain the result is an empty string, but a failed allocation below gives null.
  if (!last) return HTPool_strdup("", lthd);
  SSIChunk* first = last;
  while (first->prev) first = first->prev;
  size_t total = 0;
  for (SSIChunk* c = first; c; c = c->next) total += static_cast<size_t>(c->used);
  char* out = static_cast<char*>(HTPool_alloc(total + 1, lthd));
  if (!out) return nullptr;
  size_t at = 0;
  for (SSIChunk* c = first; c; c = c->next) {
    memcpy(out + at, c->text, static_cast<size_t>(c->used));
    at += static_cast<size_t>(c->used);
  }
  out[at] = 0;
  // A NUL inside the text ends it there.
  return out;
}

void SSI_clearChunks(SSIChunk* last) {
  // Walks backwards only, so it must be given the last chunk. The chunks stay linked for reuse,
  // and wiping the used bytes is enough because the rest is still zero.
  for (SSIChunk* c = last; c; c = c->prev) {
    if (c->used == 0) continue;
    memset(c->text, 0, static_cast<size_t>(c->used));
    c->used = 0;
  }
}

// Nothing to release, as the chunks come from the pool.
void SSI_freeChunks(SSIChunk*, const char*, LTHD*) {}

// ---- The stream ----

HTRespStream* SSI_new(HTRqstObj* request, HTRespStream* target, LTHD* lthd) {
  // The zeroed memory is the start value of the scanner's flags and lengths; only the states are
  // set explicitly below.
  auto* s = static_cast<HTSSIStream*>(HTPool_calloc(1, sizeof(HTSSIStream), lthd));
  if (!s) HTMemory_outOfMemory("QTRWSSI", "HTSSI", __LINE__, sizeof(HTSSIStream));
  s->base.cls = &kSSIClass;
  s->base.target = target;
  memcpy(s->eyeCatcher, "QTRSSI ", 8);
  s->request = request;
  s->lthd = lthd;
  if (lthd) lthd->HTSSIActive = 1;
  HTSSIRequest* c = HTSSI_request(lthd);
  // A request context without variables marks the outermost stream, which creates them and must
  // release them later through doFree.
  if (c && !c->vars) {
    s->doFree = 1;
    SSI_initRequestVars(c, lthd);
  } else {
    HTTRACE(kTrace, "SSI_new: Recursive call!\n");
  }
  // Each stream counts, nested ones too; release takes the count back.
  if (c) ++c->depth;
  s->locals = SSI_newVarList();
  s->directivebuf = SSI_newChunk("directivebuf", lthd);
  s->directivevar = SSI_newChunk("directivevar", lthd);
  s->directiveval = SSI_newChunk("directiveval", lthd);
  s->directivevarref = SSI_newChunk("directivevarref", lthd);
  if (!s->directivebuf || !s->directivevar || !s->directiveval || !s->directivevarref) {
    HTMemory_outOfMemory("QTRWSSI", "HTSSI", __LINE__, sizeof(SSIChunk));
  }
  s->state = 1;
  s->nextState = 1;
  return &s->base;
}

int SSI_pc(HTRespStream* stream, int c) {
  char b = static_cast<char>(c);
  return ssiBlock(stream, &b, 1);
}

int SSI_ps(HTRespStream* stream, const char* text) {
  return text ? ssiBlock(stream, text, static_cast<int>(strlen(text))) : 0;
}

int HTSSI_free(HTRespStream* stream) { return release(stream, false); }

int HTSSI_abort(HTRespStream* stream) { return release(stream, true); }

void SSI_flush(HTSSIStream* s) {
  static const char* const kOpeners[] = {"<", "<!", "<!-", "<!--"};
  if (s->state >= 2 && s->state <= 5) {
    // State 2 holds one character and state 5 four, so in state 4 the entry at index 2, "<!-", is
    // written with length 3. States 6 to 8 hold nothing back.
    put(s, kOpeners[s->state - 2], s->state - 1);
  } else if (s->state >= 30 && s->state <= 36) {
    // A partly seen servlet opener is text too: no byte of the page is lost.
    put(s, s->servletPrefix, s->servletPrefixLength);
  }
}

const char* SSI_escape(const char* text, LTHD* lthd) {
  // Text without special characters is returned as the caller's own pointer, not as a copy, and
  // null becomes an empty string.
  if (!text || !strpbrk(text, "&<>\"'")) return text ? text : "";
  char* escaped = HTStr_escapeHtml(text);
  // Moved into the pool so that callers have nothing to free; the escaper's own buffer is released
  // here.
  char* copy = HTPool_strdup(escaped, lthd);
  free(escaped);
  return copy;
}

void SSI_write(HTSSIStream* s, const char* text) {
  if (text && s->base.target) HTRespStream_putString(s->base.target, text);
}
