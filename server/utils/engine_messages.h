// The engine's messages (catalog 4, set 1): the shipped catalog's text, or
// the built-in text of catalogs/cat4.def when the catalog has none.
#pragma once

#include "catalogs/messages.h"  // the message names

// Registers the built-in table with the catalog family (idempotent; also
// done when the engine library is loaded).
void HTMessages_init(void);
// The text of message n.
const char* HTMsg(HTMsgNumber number);
