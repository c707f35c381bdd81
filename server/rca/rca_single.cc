// The request threads' side of the cache array while this engine asks no
// other member: no per-thread array data, no owner elsewhere, no admission
// to count, no report from other members. Clients are served from the local
// cache; the peers' own Lookups and Invalidates are still answered.
#include "server/rca/rca.h"

void HTRCA_threadDataInit(int, LTHD*) {}
void HTRCA_threadDataFree(LTHD*) {}
int HTRCA_getOwnerAddress(const char*, char** owner, LTHD*) {
  if (owner) *owner = nullptr;
  return 0;
}
int HTRCA_enterMember(int, char** backup) {
  if (backup) *backup = nullptr;
  return 1;
}
void HTRCA_leaveMember(int) {}
void HTRCA_diagnoseUrl(const char*, std::string*, LTHD*) {}
