// Port ranges and address masks of Enable CONNECT: which ports a tunnel may
// reach, and which clients and targets it may have.
#pragma once

// One inclusive port range.
struct HTPortRange {
  unsigned low;
  unsigned high;  // not below low
  HTPortRange* next;
};

// One address mask: a runtime address template (a dotted address with "*"
// wildcards, or a host-name pattern).
struct HTIpMask {
  int positive;  // 1 plain entry, 0 written with a leading "!"
  char* mask;    // heap copy of the template text
  HTIpMask* next;
};

struct LTHD;
struct HTConfigData;

// Adds the ranges of a text ("443,8000-9000", "all", "8000-" for 8000 up)
// to a list; the text is changed in place while it is read.
void HTPortRange_parse(HTPortRange** list, char* text);
// 1 when the port lies in one of the ranges (ends included), else 0.
int HTPortRange_contains(const HTPortRange* list, unsigned port);
// Adds the masks of a comma-separated text ("!" in front negates one).
void HTIpMask_parse(HTIpMask** list, char* text);
// 1 when the list allows the peer, 0 when it refuses it. A numeric mask is
// tested against the dotted address only; a name mask against the host
// name (lower-cased) and the address.
// The host name is taken as given: for a CONNECT target the address was
// found by resolving that very name.
int HTIpMask_match(const HTIpMask* list, const char* address, const char* hostName, LTHD* lthd);
// The same for a client: its host name comes from a reverse lookup, which
// the client's own DNS answers, so a name mask matches it only when the
// name resolves back to the client's address (HTAA_hostConfirmed); a
// numeric mask matches the address as before.
int HTIpMask_matchClient(const HTIpMask* list, const char* address, const char* hostName, LTHD* lthd);

// The configuration's CONNECT lists back to their defaults (no port, every
// client, every target but 127.*), and freed.
void HTConnectLists_reset(HTConfigData* configuration);
void HTConnectLists_free(HTConfigData* configuration);

// A new mask node for the text (a heap copy), not yet in a list.
HTIpMask* HTIpMask_new(const char* mask, int positive);
void HTIpMask_freeList(HTIpMask* list);
void HTPortRange_freeList(HTPortRange* list);
