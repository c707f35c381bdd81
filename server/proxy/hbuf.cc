// Request header buffer.
#include "server/proxy/hbuf.h"

#include "corvlib/lthd.h"

void HTHbuf_clear(LTHD* lthd) {
  if (lthd) lthd->HTHbuf = HTHbufState{};
}
