// Networks: a network given as an address and a prefix
// length or mask, such as "10.1.0.0/16", "10.1.0.0/255.255.0.0" or
// "fd00::/8", and the test of a client address against one. Group
// definitions use them for address items that are not templates.
#pragma once

#include "corvlib/export.h"

typedef struct HTDn HTDn;

CORV_BEGIN_DECLS

// Parses "address/length" or (IPv4) "address/mask"; NULL for a NULL text or
// one that is not in that form (a template like "10.*", a bare
// address, a host name, a length outside the family, a mask whose one bits
// are not contiguous). Free the result with HTDn_free.
CORV_API HTDn* HTDn_parse(const char* text);
// 1 when the address text (dotted IPv4 or IPv6) lies in the network, else 0
// (also for a NULL argument, an address of the other family, or text that
// is not an address).
CORV_API int HTDn_match(const HTDn* spec, const char* address);
CORV_API void HTDn_free(HTDn* spec);

CORV_END_DECLS
