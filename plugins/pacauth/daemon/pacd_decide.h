// The daemon's decision on one authorization request: the user's DN, the
// password checked against the directory (authentication) and the access
// policies of "pacpolicy.conf" (authorization), in the order the two
// sequence settings give, with the credential and policy caches in front
// of the directory.
//
// The outcome goes into the request record: GS 1 granted; CC 1 the
// credentials were accepted, CS and RS the catalogue number and result
// code of a failed directory call, CD 1 a credential cache hit; PC the
// policy decision (1 granted, 0 refused, 3 undecided while a policy is
// evaluated), PS the deciding entry's number (+ 0x9700 when a stop pattern
// turned it, + 0x9800 when an exception turned it, 0x9900 when no entry
// decided) and the policy index the [POLICYnn] number; PD 1 the groups
// came from the policy cache.
#pragma once
#include "plugins/pacauth/daemon/pacd.h"

extern "C" {

enum {
  kPacStopTurned = 0x9700,
  kPacExceptionTurned = 0x9800,
  kPacNoEntryDecided = 0x9900,
  kPacUndecided = 3,
};

// Fills the outcome fields of the connection's request.
void pacd_decide(PacdConnection* connection);
// How a value matches a pattern of an entry type: 0 exactly, 1 partly, -1
// not. Group and user DNs (types 0 and 1) are normalised and the pattern
// must end the value ("*" matches every value; a leading "*" makes any
// match partial); host names (3) follow the same suffix rule as they
// stand; client addresses and URLs (2, 4) must begin with the pattern (a
// trailing "*" dropped).
int pac_match(int type, const char* value, const char* pattern);

}  // extern "C"
