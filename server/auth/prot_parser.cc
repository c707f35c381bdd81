// The protection directives of the "Main" parser: Protection blocks (named
// inline setups), and DefProt and Protect rules with a setup file, a named
// setup or an inline block.
#include <stdio.h>
#include <string.h>

#include "corvlib/trace.h"
#include "server/auth/protection.h"
#include "server/config/config_reader.h"
#include "server/config/main_parser.h"
#include "server/config/rule_db.h"
#include "server/utils/engine_messages.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;

bool onlyBlanks(const char* text) {
  for (; *text; ++text) {
    if (static_cast<unsigned char>(*text) > ' ') return false;
  }
  return true;
}

// The inline block whose '{' is in the directive's rest of line: read from
// the lines that follow, or from the rest of this line when the block ends
// on it. A block that starts on the directive's line and goes on below is
// refused: its setup is marked broken, and the lines are read to its '}'.
HTAAProt* inlineBlock(HTConfigReader* reader, const char* rest, FILE* file, const char* label, LTHD* lthd) {
  const char* brace = strchr(rest, '{');
  const char* after = brace ? brace + 1 : "";
  if (onlyBlanks(after)) return HTAAProt_parseInlined(file, label, lthd);
  if (strchr(after, '}')) return HTAAProt_parseInlinedText(after, label, lthd);
  HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_INLINE_PROTECTION_SYNTAX), reader ? reader->lineNumber : 0, label,
                       "text after '{' (a block starts on the line after its '{')");
  HTAAProt* setup = HTAAProt_parseInlined(file, label, lthd);
  setup->broken = 1;
  return setup;
}

// "Protection name {": the block that follows is a named setup.
int protectionBlock(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest, int count,
                    FILE* file, LTHD* lthd) {
  if (count < 3 || !strchr(words[2], '{')) {
    HTConfigReader_error(reader, lthd, HTMsg(HT_MSG_PROTECTION_BRACE_EXPECTED), count > 1 ? words[1] : "");
    return 1;
  }
  HTAAProt* setup = inlineBlock(reader, rest, file, words[1], lthd);
  HTAddNamedProtection(words[1], setup, configuration, lthd);
  return 1;
}

// "DefProt template setup [identity [address]]" or "DefProt template
// [address] {" with the block below (and Protect the same).
int protectRule(int op, const char* label, HTConfigReader* reader, HTConfigData* configuration, char** words,
                char* rest, int count, FILE* file, LTHD* lthd) {
  HTTRACE(kTrace, "Found....... %s rule.\n", label);
  auto word = [&](int i) -> const char* { return i < count ? words[i] : nullptr; };
  const char* address = nullptr;
  bool inlined = false;
  if (count > 2 && strchr(words[2], '{')) {
    inlined = true;
  } else if (count > 3 && strchr(words[3], '{')) {
    inlined = true;
    address = words[2];
  }
  if (!inlined) {
    HTAppendRule_wrap(op, words[1], nullptr, word(4), nullptr, word(2), nullptr, word(3), configuration, lthd);
    return 1;
  }
  // The block's lines are read by the setup's lexer, so the words of this
  // line stay as they are.
  HTAAProt* setup = inlineBlock(reader, rest, file, label, lthd);
  HTTRACE(kTrace, "%s \"%s\" (setup in config file, parsed above)\n", label, words[1]);
  if (!HTAppendRule_wrap(op, words[1], nullptr, address, nullptr, nullptr, setup, nullptr, configuration, lthd)) {
    HTAAProt_delete(setup, lthd);
  }
  return 1;
}

}  // namespace

int HTProt_configParser(HT_PARSER_ARGS) {
  if (strcmp(words[0], "protection") == 0) {
    return protectionBlock(reader, configuration, words, rest, count, file, lthd);
  }
  if (strcmp(words[0], "defprot") == 0) {
    return protectRule(HT_RULE_DEFPROT, "Defprot", reader, configuration, words, rest, count, file, lthd);
  }
  if (strcmp(words[0], "protect") == 0) {
    return protectRule(HT_RULE_PROTECT, "Protect", reader, configuration, words, rest, count, file, lthd);
  }
  return 0;
}
