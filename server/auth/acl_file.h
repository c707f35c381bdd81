// Per-directory ACL files: who may use which files of a directory.
#pragma once

struct LTHD;
struct GroupDef;
struct HTAAOpenAcl;

// The ACL of the directory of a path, or NULL when it has none. A non-NULL
// result holds the ACL lock until HTAA_releaseAcl.
HTAAOpenAcl* HTAA_openAcl(const char* path, LTHD* lthd);
// The definition of the next entry that applies to the path's file name and
// the method, or NULL.
GroupDef* HTAA_nextAclEntry(HTAAOpenAcl* acl, const char* path, int* out, int method, LTHD* lthd);
void HTAA_releaseAcl(void);
