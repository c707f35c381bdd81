// Group definitions and group files.
//
// A group definition names who may do something: user names, groups
// defined in a group file, the special words, distinguished names, each
// optionally limited to client address templates. Definitions are the masks
// of protection setups, the entries of ACL files and the entries of group
// files (a name, ':' and a definition per entry).
//
// Syntax (tokens of server/auth/auth_lex.h):
//   definition = item { ',' {end of line} item }, ended by the end of the line
//   item       = [names] ['!' distinguished-names] ['@' addresses]
//   names      = word | '(' word { ',' {end of line} word } ')'
//   distinguished-names = word | word '(' word { (',' | '(') {end of line} word } ')'
//   addresses  = address | '(' address { ',' {end of line} address } ')'
// Special words, without case: "Users", "All" and "*" are any authenticated
// user; "Anybody", "Anyone" and "Anonymous" are everybody.
//
// Addresses: a numeric template ("10.1.*.*") matches the client's address
// only, never a host name; a name template ("*.corp.example") matches the
// client's host name only when that name resolves back to the client's
// address; a network in address/length form ("10.1.0.0/16") matches the address.
//
// Group files are cached per path and read again when the file changes (its
// modification time to the nanosecond, its size or its inode). A reader gets
// a reference-counted snapshot of the parsed file: HTAA_readGroupFile hands
// the calling thread a reference, HTAA_releaseGroupFile gives it back. No
// lock is held between the two, so membership tests and whatever the caller
// does meanwhile (a password check, a plug-in) never wait for other
// requests; a changed file replaces the cached snapshot, and the old one is
// freed by its last reader. The group-file lock guards only the cache list;
// it is never held while an ACL lock is taken (the order, where both are
// held, is ACL lock first, then group-file lock).
//
// Resolution: HTAA_resolveGroupReferences binds a definition (a mask, an ACL
// entry) to a group file for the calling thread until the thread releases
// that file; membership tests then look group names up in it. Shared
// definitions are never written by a request, so two requests that resolve
// the same mask against different snapshots of a file do not disturb each
// other. Names inside a group file refer to the groups defined before them
// in that file; names of groups defined later stay user names.
#pragma once
#include <stdio.h>

#include "server/config/directive_site.h"
#include "server/utils/engine_export.h"

struct LTHD;
struct HTList;
struct HTRqstObj;

struct GroupDef;

struct GroupName {
  char* text;       // heap
  GroupDef* group;  // group of a group file this name refers to, set when the file is read
};

struct GroupItem {
  HTList* names;      // GroupName*, or NULL
  HTList* addresses;  // heap texts (templates or networks), or NULL
  HTList* dns;        // GroupName* holding distinguished names, or NULL
};

struct GroupDef {
  char* name;     // heap; NULL for an unnamed definition (a mask, an ACL entry)
  HTList* items;  // GroupItem*
};

// The definitions of one group file, in file order.
struct GroupDefList {
  HTList* definitions;  // GroupDef*
  int references;       // readers of a cached list (guarded by the group-file lock)
};

// Results of HTAA_userAndInetInGroup.
#define HT_GROUP_MEMBER 0
#define HT_GROUP_NOT_BY_USER 4
#define HT_GROUP_NOT_BY_ADDRESS 5
#define HT_GROUP_NO_ITEM 7

// Parses one definition from the lexer's current position (with a NULL
// stream, from the string given to lex_fromString, without the end-of-line
// check). NULL on a syntax error, which is traced and kept for
// HTAA_groupSyntaxError. The definition ends at the end of its line, at the
// end of the input, or before a '}', which is left for the caller.
HT_EXPORT GroupDef* HTAA_parseGroupDef(FILE* stream, LTHD* lthd);
// The last syntax error of the thread's definition parser: the catalog
// message number (0 = none since the last successful parse); through text
// its text with the token found, through line the lexer's line.
int HTAA_groupSyntaxError(const char** text, int* line, LTHD* lthd);

// The definitions of a group file, or NULL (no path, no such file, not
// readable). A non-NULL result holds a reference for the calling thread
// until HTAA_releaseGroupFile. Syntax errors end the reading of the file,
// keep the definitions before them, and are logged with the file and line.
HT_EXPORT GroupDefList* HTAA_readGroupFile(const char* path, LTHD* lthd);
// The same for a file named at `namedAt` (a GroupFile key): a file that
// exists but cannot be opened is reported with that site after the message.
GroupDefList* HTAA_readGroupFileAt(const char* path, const HTDirectiveSite* namedAt, LTHD* lthd);
// Gives back the calling thread's most recent reference from
// HTAA_readGroupFile, and ends the resolutions bound to it.
HT_EXPORT void HTAA_releaseGroupFile(void);
// Binds the names of a definition to the definitions of a list (byte
// comparison of names) for the calling thread; nothing for a NULL
// definition or list.
HT_EXPORT void HTAA_resolveGroupReferences(GroupDef* group, GroupDefList* list);
// 0 member, 4 not a member by user, 5 not a member by address, 7 no
// definition or no item that applies. address is the client's address text,
// host its host name (either may be NULL).
HT_EXPORT int HTAA_userAndInetInGroup(GroupDef* group, const char* user, const char* address, const char* host,
                                      HTRqstObj* request, LTHD* lthd);
// 1 when one of the address templates or networks of the list matches
// the client (see Addresses above), else 0.
int HTAA_addressInList(HTList* addresses, const char* address, const char* host);
// True when the host name resolves to the address text: only such a
// forward-confirmed name may satisfy a name template, since a reverse
// record alone is the client's own claim. The thread's last answer is kept
// for a short while (one request tests several templates).
bool HTAA_hostConfirmed(const char* host, const char* address);

// Trace dumps (HT_TRACE_GROUPS).
HT_EXPORT void HTAA_printGroupDef(GroupDef* group);
HT_EXPORT void HTAA_printGroupDefList(GroupDefList* list);
// Free a definition with all its items and texts, or every definition of a
// list and the list (a list that is not cached).
HT_EXPORT void GroupDef_delete(GroupDef* group, LTHD* lthd);
HT_EXPORT void GroupDefList_delete(GroupDefList* list, LTHD* lthd);
