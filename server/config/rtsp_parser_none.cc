// The RTSP parser before the RTSP redirector exists: the redirector cannot
// be initialised, so the parser claims nothing and RTSP directives end in
// message 39.
#include "server/config/parsers.h"

int RTSP_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd;
  return 0;
}
