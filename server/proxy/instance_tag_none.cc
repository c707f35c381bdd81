// No loop detection yet: the request core that sends and checks the
// instance tag does not exist, so there is no tag to make.
#include "server/proxy/instance_tag.h"

void HTMakeInstanceTag(void) {}
