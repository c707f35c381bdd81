// "PICS Rulz": the directive parser of DefinePicsRule blocks.
//
//   DefinePicsRule "name" {
//     (PicsRule-1.0 ( ... ))
//   }
//
// The block runs from its head line to the first line whose first word is
// "}"; every line between is part of the rule text as the reader holds it
// (comment cut). A block that never reaches its "}" is dropped. ServiceInfo
// paragraphs are read to their "}" and ignored.
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/trace.h"
#include "server/config/config_reader.h"
#include "server/pics/rules.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PICS;

// Reads lines of a block up to the one whose first word is "}"; each line
// before it goes to `line` (as the reader holds it). False when the file
// ended first.
template <typename Fn>
bool readBlock(HTConfigReader* reader, FILE* file, LTHD* lthd, Fn line) {
  HTConfigWords words;
  char* rest = nullptr;
  int count = 0;
  while (HTConfigReader_nextDirective(reader, words, &rest, &count, file, 1, lthd)) {
    if (strcmp(words[0], "}") == 0) return true;
    line(reader->buffer);
  }
  return false;
}

}  // namespace

int PicsRules_configParser(HTConfigReader* reader, HTConfigData* configuration, char** words, char*, int, FILE* file,
                           LTHD* lthd) {
  const char* word = words[0];
  if (strcasecomp(word, "serviceinfo") == 0) {
    readBlock(reader, file, lthd, [](const char*) {});
    HTTRACE(kTrace, "PICS........ ServiceInfo paragraph skipped.\n");
    return 1;
  }
  if (strcasecomp(word, "definepicsrule") != 0) return 0;
  const int headLine = reader->lineNumber;
  HTTRACE(kTrace, "PICS........ DefinePicsRule %s at line %d.\n", words[1] ? words[1] : "", headLine);
  std::string text = " ";
  if (!readBlock(reader, file, lthd, [&text](const char* line) { text += line; })) {
    HTTRACE(kTrace, "PICS........ the rule starting at line %d has no \"}\"; dropped.\n", headLine);
    return 1;
  }
  const char* errorAt = nullptr;
  HTPicsRule* rule = HTPicsRule_parse(nullptr, text.data(), &errorAt, lthd);
  if (rule) {
    HTPicsRule_add(rule, configuration, lthd);
    return 1;
  }
  if (errorAt) {
    HTLog_error(HTMsg(HT_MSG_PICS_RULE_ERROR_NEAR), lthd, headLine, HTPicsRule_errorExcerpt(errorAt).c_str());
  } else {
    HTLog_error(HTMsg(HT_MSG_PICS_RULE_UNPARSED), lthd, headLine);
  }
  HTDirectiveSite site = HTDirectiveSite_make(reader->fileName, headLine);
  HTConfigReader_logSite(&site, lthd);
  HTDirectiveSite_clear(&site);
  return 1;
}

void PicsRules_init(LTHD*) { HTConfig_addParser(PicsRules_configParser, "PICS Rulz"); }
