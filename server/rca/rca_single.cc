// The cache array as seen by an engine that is the only member: no peers,
// no per-thread array data, nothing to relay.
#include "server/rca/rca.h"

void HTRCA_threadDataInit(int, LTHD*) {}
void HTRCA_threadDataFree(LTHD*) {}
int HTRCA_memberCount(void) { return 1; }
int HTRCA_myIndex(void) { return 0; }
int HTRCA_pathConfig(void) { return 0; }
int HTRCA_getOwnerAddress(const char*, char** owner, LTHD*) {
  if (owner) *owner = nullptr;
  return 0;
}
int HTRCA_enterMember(int, char** backup) {
  if (backup) *backup = nullptr;
  return 1;
}
void HTRCA_leaveMember(int) {}

void HTRCA_init(LTHD*) {}
void HTRCA_startSharing(LTHD*) {}
void HTRCA_stopSharing(LTHD*) {}
void HTRCA_destroy(void) {}
void HTRCA_diagnoseUrl(const char*, std::string*, LTHD*) {}
