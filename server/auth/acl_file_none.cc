// No ACL files are read yet: no directory has one.
#include "server/auth/acl_file.h"

HTAAOpenAcl* HTAA_openAcl(const char*, LTHD*) { return nullptr; }
GroupDef* HTAA_nextAclEntry(HTAAOpenAcl*, const char*, int* out, int, LTHD*) {
  if (out) *out = 0;
  return nullptr;
}
void HTAA_releaseAcl(void) {}
