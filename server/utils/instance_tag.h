// The server instance tag that cooperating engines use to notice request
// loops: "QELPROXY" and two 32-bit hashes in lower-case hexadecimal, made
// from the time and the host name. The request parser refuses a request
// that carries its own tag with no hops left; the outgoing request builder
// sends the tag with the hops that remain.
#pragma once
#include <stddef.h>

// Makes the tag (again) and returns it.
const char* HTMakeInstanceTag(void);
// The tag, NULL until it is made; its length; the two hashes alone.
const char* HTInstanceTag_get(void);
size_t HTInstanceTag_length(void);
const char* HTInstanceTag_id(void);
