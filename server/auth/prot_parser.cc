// The protection directives of the "Main" parser: Protection blocks (named
// inline setups), and DefProt and Protect rules with a setup file, a named
// setup or an inline block.
#include <stdio.h>
#include <string.h>

#include "corvlib/trace.h"
#include "server/auth/protection.h"
#include "server/config/config_reader.h"
#include "server/config/main_parser.h"
#include "server/utils/engine_messages.h"

namespace {

constexpr int kTrace = 7;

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
  HTConfigReader_error(reader, lthd, HTMsg(181), reader ? reader->lineNumber : 0, label,
                       "text after '{' (a block starts on the line after its '{')");
  HTAAProt* setup = HTAAProt_parseInlined(file, label, lthd);
  setup->broken = 1;
  return setup;
}

// "Protection name {": the block that follows is a named setup.
int protectionBlock(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest, int count,
                    FILE* file, LTHD* lthd) {
  if (count < 3 || !strchr(words[2], '{')) {
    HTConfigReader_error(reader, lthd, HTMsg(38), count > 1 ? words[1] : "");
    return 1;
  }
  HTAAProt* setup = inlineBlock(reader, rest, file, words[1], lthd);
  HTAddNamedProtection(words[1], setup, configuration, lthd);
  return 1;
}

}  // namespace

int HTProt_configParser(HT_PARSER_ARGS) {
  if (strcmp(words[0], "protection") == 0) {
    return protectionBlock(reader, configuration, words, rest, count, file, lthd);
  }
  return 0;
}
