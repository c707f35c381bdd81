// Group files: named group definitions, cached per path.
#pragma once

struct LTHD;
struct GroupDefList;

// The definitions of a group file, or NULL. A non-NULL result holds the
// group-file lock until HTAA_releaseGroupFile.
GroupDefList* HTAA_readGroupFile(const char* path, LTHD* lthd);
void HTAA_releaseGroupFile(void);

struct GroupDef;
struct HTRqstObj;

// Points each group name of a definition at the definition of that name in
// the list (NULL when there is none). Nothing for a NULL definition or list.
void HTAA_resolveGroupReferences(GroupDef* group, GroupDefList* list);
// Membership: 0 member, 4 not a member by user, 5 not a member by address,
// 7 no definition or no item that applies.
int HTAA_userAndInetInGroup(GroupDef* group, const char* user, const char* address, const char* host,
                            HTRqstObj* request, LTHD* lthd);
