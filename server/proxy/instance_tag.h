// The server instance tag that cooperating engines use to notice request
// loops.
#pragma once

// Makes the tag (once; later calls keep it).
void HTMakeInstanceTag(void);
