// The SOCKS rule file ("socks.cnf"): per destination, connect directly
// ("direct"), refuse ("deny") or go through SOCKS servers ("sockd").
//
// Line format, one rule a line, words separated by blanks or tabs:
//   direct  address mask [op port]
//   deny    address mask [op port]
//   sockd   [@=server[,server...]] [*=users] address mask [op port]
// The address is a dotted IPv4 address or a host name (looked up once, when
// the file is read); the mask is a dotted mask; op is one of eq, neq, lt,
// gt, le, ge (any case). The server list may be joined to "@=" or be the
// next word. Empty lines and lines whose first word begins with "#" are
// comments; so is the rest of a line from a word that begins with "#".
#pragma once
#include <stdio.h>

#include "corvlib/export.h"

struct HTRuntimeConfig;

CORV_BEGIN_DECLS

// Reads the rules of an open file into the settings' socksRules, in file
// order, replacing what the list held; each rule is kept as one line in the
// canonical form "keyword [@=servers] [*=users] address mask [op port]"
// (keyword and operator in lower case, a host name replaced by its
// address). A line that is not a rule is traced (component "socks") and
// left out. Returns the number of rules read, or -1 when the file could not
// be read to its end (the rules read until then are kept).
CORV_API int HTSocks_parseConfig(FILE* file, HTRuntimeConfig* settings);

CORV_END_DECLS
