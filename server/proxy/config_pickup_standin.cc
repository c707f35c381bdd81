// The configuration a thread runs on, while no configuration objects exist:
// there is nothing to pick up or drop.
struct LTHD;
void setCurrentConfig(LTHD*) {}
void releaseCurrentConfig(LTHD*) {}
