// Protection setups before their files can be read: no setup file is ever
// loaded, so a request that a Protect or DefProt rule gives a setup file is
// marked with a protection setup error and refused, never served
// unprotected.
#include "server/auth/protection.h"
#include "server/proxy/sthd.h"

HTAAProt* HTAAProt_new(const char*, LTHD*) { return nullptr; }

namespace {
void markError(LTHD* lthd) {
  if (STHD* s = HTSthd(lthd)) s->rq.protSetupError = 1;
}
}  // namespace

void HTAA_setCurrentProtection(HTRqstObj*, const char*, HTUidGid*, LTHD* lthd) { markError(lthd); }
void HTAA_setDefaultProtection(HTRqstObj*, const char*, HTUidGid*, LTHD* lthd) { markError(lthd); }
// Nothing makes setups yet, so there is nothing to free.
void HTAAProt_delete(HTAAProt*, LTHD*) {}
