// No group-file reader yet: a group file yields no definitions and holds no
// lock.
#include "server/auth/group_file.h"

GroupDefList* HTAA_readGroupFile(const char*, LTHD*) { return nullptr; }
void HTAA_releaseGroupFile(void) {}
void HTAA_resolveGroupReferences(GroupDef*, GroupDefList*) {}
// No definition can be read yet, so none has a member.
int HTAA_userAndInetInGroup(GroupDef*, const char*, const char*, const char*, HTRqstObj*, LTHD*) { return 7; }
