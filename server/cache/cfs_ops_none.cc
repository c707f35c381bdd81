// Cache file operations while no cache instance is online: every open or
// create fails with "File system is offline", so the request road never
// holds a cached file, and the operations on a descriptor have nothing to
// act on.
#include "server/cache/cfs_ops.h"

namespace {
// Callers may pass a null error pointer, so the code is stored only when there is somewhere to put
// it.
void offline(int* error) {
  if (error) *error = HTC_ERR_OFFLINE;
}
}  // namespace

void HTCFsOps_Close(HTCFileDesc*, LTHD*) {}

// Reports success, not offline, so that cleanup code can run unconditionally. The caller's pointer
// is still set to null, as it is after a close with an instance.
void HTCFsOps_Close(HTCFileDesc** fdp, int* error) {
  if (fdp) *fdp = nullptr;
  if (error) *error = 0;
}
void HTCFsOps_AbortWrite(HTCFileDesc** fdp, int* error) {
  if (fdp) *fdp = nullptr;
  if (error) *error = 0;
}
void HTCFsOps_DeleteFile(HTCFileDesc*, int* error) {
  if (error) *error = 0;
}
// Leaves the caller's descriptor pointer untouched: a failed create does not change it, so a
// caller that started with null still has null.
void HTCFsOps_CreateFile(HTCFsHandle*, HTCFileDesc**, const char*, uint32_t, uint32_t, uint32_t, int, int* error) {
  offline(error);
}
void HTCFsOps_CreateTempFile(HTCFsHandle*, HTCFileDesc**, const char*, uint32_t, uint32_t, uint32_t, int,
                             int* error) {
  offline(error);
}
// Unlike a failed create, a failed reopen takes the descriptor away, so the pointer is cleared
// along with the error.
void HTCFsOps_ReopenRead(HTCFileDesc** fdp, int, char**, char**, int* varyFlag, int* error) {
  if (fdp) *fdp = nullptr;
  if (varyFlag) *varyFlag = 0;
  offline(error);
}
void HTCFsOps_WriteHeaders(HTCFileDesc*, const char*, int, int, int* error) { offline(error); }
void HTCFsOps_WriteData(HTCFileDesc*, const char*, int, int* error) { offline(error); }
// The outputs are zeroed as well, so a caller that looks at the length before the error finds an
// empty header block.
void HTCFsOps_ReadHeaders(HTCFileDesc*, char*, int, int* length, int* clFlag, int* error) {
  if (length) *length = 0;
  if (clFlag) *clFlag = 0;
  offline(error);
}
void HTCFsOps_ReadVariantHeaders(HTCFileDesc*, char*, int, int* length, int* clFlag, int* error) {
  if (length) *length = 0;
  if (clFlag) *clFlag = 0;
  offline(error);
}
// There is no error parameter here; attributes that are all zero are the only answer the caller
// gets.
void HTCFsOps_GetAttr(HTCFileDesc*, HTCAttr* out) {
  if (out) *out = HTCAttr{};
}
void HTCFsOps_SetAttr(HTCFileDesc*, int, const HTCAttr*) {}
void HTCFsOps_ForceRevalidate(HTCFileDesc*, int* error) { offline(error); }
void HTCFsOps_MustRevalidate(HTCFileDesc*, int* error) { offline(error); }
void HTCFsOps_AddCDFFlag(HTCFileDesc*, int* error) { offline(error); }
int HTCFsOps_HasVariants(HTCFileDesc*) { return 0; }
void HTCFsOps_GetReadWaitFlag(HTCFileDesc*, int* flag) {
  if (flag) *flag = 0;
}
void HTCFsOps_WakeupReader(HTCFileDesc**, int* error) { offline(error); }
