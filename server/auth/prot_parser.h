// The protection directives of the "Main" parser: Protection blocks (named
// inline setups), and DefProt and Protect rules with a setup file, a named
// setup or an inline block. Access control hands the group to the
// configuration (HTConfigHooks); it claims a directive with non-zero.
#pragma once
#include "server/config/parsers.h"

int HTProt_configParser(HT_PARSER_ARGS);
