// cacheagent: preloads a proxy's cache by fetching the configured URLs,
// the links found in them and the engine's most requested URLs through it.
#include "server/cacheagent/run_control.h"

int main(int argc, char** argv) { return CAMain(argc, argv); }
