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

// "Protection name {": the block that follows is a named setup.
int protectionBlock(HTConfigReader* reader, HTConfigData* configuration, char** words, int count, FILE* file,
                    LTHD* lthd) {
  if (count < 3 || !strchr(words[2], '{')) {
    HTConfigReader_error(reader, lthd, HTMsg(38), count > 1 ? words[1] : "");
    return 1;
  }
  HTAAProt* setup = HTAAProt_parseInlined(file, words[1], lthd);
  HTAddNamedProtection(words[1], setup, configuration, lthd);
  HTTRACE(kTrace, "%s \"%s\" (setup in config file, parsed above)\n", "Protection", words[1]);
  return 1;
}

}  // namespace

int HTProt_configParser(HT_PARSER_ARGS) {
  (void)rest;
  if (strcmp(words[0], "protection") == 0) return protectionBlock(reader, configuration, words, count, file, lthd);
  return 0;
}
