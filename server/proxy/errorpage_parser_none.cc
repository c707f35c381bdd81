// The directives of error pages before their module reads them: none is
// claimed, so each is reported as unknown (message 39).
#include "server/config/main_parser.h"

int HTErrorPage_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd;
  return 0;
}
