// The request object.
#include "corvlib/request.h"

#include <new>

#include "corvlib/pool.h"

HTRqstObj* HTRqstObj_create(LTHD* lthd) {
  void* p = HTPool_alloc(sizeof(HTRqstObj), lthd);
  return new (p) HTRqstObj{};
}

void HTRqstObj_delete(HTRqstObj* request, LTHD*) {
  if (request) request->~HTRqstObj();
}
