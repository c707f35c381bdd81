// The "Main" directive parser: the directives of mapping rules, protection,
// plug-in steps, error pages and the general vocabulary, each group parsed
// by the module that owns its records.
#include "server/config/main_parser.h"

#include "server/config/config_hooks.h"
#include "server/config/parsers.h"

namespace {

// DefProt, Protect and Protection blocks: the group access control gives.
int protectionGroup(HT_PARSER_ARGS) {
  HTConfigParserFn group = HTConfig_hooks().protectionParser;
  return group ? group(reader, configuration, words, rest, count, file, lthd) : 0;
}

// The groups in the order they are tried; the first that claims wins.
constexpr HTConfigParserFn kGroups[] = {
    HTRules_configParser,      // mapping rules, Enable/Disable, user directories, Application blocks
    protectionGroup,           // DefProt, Protect, Protection blocks
    ApiClass_configParser,     // plug-in steps and the rules that name plug-in functions
    HTErrorPage_configParser,  // ErrorPage
    HTMainRest_configParser,   // the rest of the main vocabulary
};

}  // namespace

int Main_configParser(HT_PARSER_ARGS) {
  for (HTConfigParserFn group : kGroups) {
    if (group(reader, configuration, words, rest, count, file, lthd)) return 1;
  }
  return 0;
}
