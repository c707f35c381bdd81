// Group files: named group definitions, cached per path.
#pragma once

struct LTHD;
struct GroupDefList;

// The definitions of a group file, or NULL. A non-NULL result holds the
// group-file lock until HTAA_releaseGroupFile.
GroupDefList* HTAA_readGroupFile(const char* path, LTHD* lthd);
void HTAA_releaseGroupFile(void);
