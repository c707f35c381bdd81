// The secure-socket and RTSP parsers before their vocabularies exist: they
// claim nothing.
#include "server/config/parsers.h"

int SSL_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd;
  return 0;
}

int RTSP_configParser(HT_PARSER_ARGS) {
  (void)reader, (void)configuration, (void)words, (void)rest, (void)count, (void)file, (void)lthd;
  return 0;
}
