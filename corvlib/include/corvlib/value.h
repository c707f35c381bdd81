// Switch words of configuration values: the on and off words every reader
// of the configuration files shares (the engine's directive parsers and the
// cache agent), so that one file means the same to both.
#pragma once

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// The switch a word names, without regard to ASCII case: 1 for "on", "yes",
// "true", "1" and words beginning with "enable"; 0 for "off", "no", "false",
// "0" and words beginning with "disable"; -1 for any other word and NULL.
CORV_API int HTValue_onOff(const char* word);
// 1 when the word is a switch word (on or off, as HTValue_onOff reads it),
// with the switch in *on when on is given; 0 for any other word (*on then
// stays as it was).
CORV_API int HTValue_flag(const char* word, int* on);

CORV_END_DECLS
