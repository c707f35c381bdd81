// The server MIB (httpMIB): the one subtree the SNMP subagent registers.
//
// Object identifiers travel as dotted text. R, the subtree root, lies under
// our enterprise arc (1.3.6.1.4.1.32473 is the enterprise number set aside
// for documentation; a site with a number of its own changes
// HTTP_MIB_ENTERPRISE). Below R, an instance is the text after R and its
// dot, as the agent sends it:
//
//   1.1.1.c.1      httpSystem, c = 1 to 12
//   2.1.1.c.1      request and byte counters, c = 1 to 4
//   2.2.1.2.1.r    responses by class 2xx to 5xx, r = 1 to 4
//   2.3.1.c.1      cache statistics, c = 1 to 6
//   2.4.0          requests ended by their time-out
//   2.7.1.2.1.r    requests by kind (GET, HEAD, POST, CGI, Service step)
//   2.8.1.2.1.s    responses by status s = 200, 302, 401, 403, 404, 407, 500
//   3.1.1.c.1      applTable, c = 1 to 10 (column 1, applIndex, by GET only)
//
// GETNEXT answers the first object of that walk order that is greater than
// the requested instance, compared arc by arc, so that a walk never goes
// back and skips nothing; GET is lenient about what follows an index.
// The handlers run on the SNMP thread only.
#pragma once

struct LTHD;
struct snmp_dpi_hdr;

#define HTTP_MIB_ENTERPRISE "1.3.6.1.4.1.32473"
#define HTTP_MIB_ROOT HTTP_MIB_ENTERPRISE ".2.1"
#define HTTP_MIB_SUBTREE HTTP_MIB_ROOT "."                // the registered subtree text
#define HTTP_MIB_SUBAGENT_ID HTTP_MIB_ENTERPRISE ".2"     // R without its last arc
#define HTTP_MIB_PRODUCT_OID HTTP_MIB_ENTERPRISE ".10.1"  // R's grandparent .10.1
#define HTTP_MIB_SECOND_OID HTTP_MIB_ENTERPRISE ".12.1"
#define HTTP_MIB_APPL_INDEX 1

// A handler reports the value's DPI type, its length and a pointer to it,
// valid until the next handler call.
typedef void (*MIBGetFn)(const char* instance, int* type, int* length, const void** value);
// A GETNEXT handler also returns the instance it decided on ("" when none).
typedef const char* (*MIBNextFn)(const char* instance, int* type, int* length, const void** value);

struct MIBGroup {
  const char* subtree;  // R and a dot
  int length;           // stored by the registration
  MIBGetFn get;
  MIBNextFn next;
};

extern MIBGroup MIBGroupTable[];
extern const int MIBGroupCount;

// Answers a parsed GET or GETNEXT packet with one RESPONSE; the send's result.
int saGet(snmp_dpi_hdr* packet, LTHD* lthd);
int saNext(snmp_dpi_hdr* packet, LTHD* lthd);
// The index of the group a varbind's group text names (the subtree text,
// with or without its final dot), or -1.
int lookupGroup(const char* group);

void GetHttpMIB(const char* instance, int* type, int* length, const void** value);
const char* GetNextHttpMIB(const char* instance, int* type, int* length, const void** value);
