// The core directive parsers, registered in the order they are tried.
#include "corvlib/trace.h"
#include "server/config/parsers.h"

// Hands each parser of a fixed table, with its label, to HTConfig_addParser. The row order is part
// of the behaviour: NoNext has to stand before the parsers that claim once-only directives, or it
// would not see them and could not record where they were set.
void HTConfig_registerParsers(LTHD*) {
  static const struct {
    HTConfigParserFn parser;
    const char* label;
  } kCore[] = {
      {Necropolis_configParser, "Necropolis"},
      {NoNext_configParser, "NoNext"},
      {Directories_configParser, "Directories"},
      {Icons_configParser, "Icons"},
      {Proxy_configParser, "Proxy"},
      {RestartOnly_configParser, "Restart-Only"},
      {Main_configParser, "Main"},
      {Static_configParser, "Static"},
      {Performance_configParser, "Performance"},
      {Squid_configParser, "Squid"},
      {SSL_configParser, "SSL"},
      {RTSP_configParser, "RTSP"},
      {CyberPatrol_configParser, "CYBERPATROL"},
  };
  for (const auto& p : kCore) HTConfig_addParser(p.parser, p.label);
  HTTRACE(HT_TRACE_ARGUMENTS, "Added....... a pile of directive parsers.\n");
}
