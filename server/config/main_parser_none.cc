// The "Main" parser before its vocabulary exists: it claims nothing, so its
// directives are reported as unknown (message 39).
#include "server/config/parsers.h"

int Main_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd;
  return 0;
}
