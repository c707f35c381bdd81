// The performance-counter publisher: while a performance-counter reader is
// installed (the file libperfcounters.so in the lib directory beside the
// programs' directory; its presence is tested by the file, the library is
// never loaded into the engine), the performance-monitor thread registers
// the engine in the shared registry (perf_shm.h) and copies the statistics
// block into its counter mapping every 250 ms. The slot is freed when the
// process exits.
#pragma once
#include <string>

struct LTHD;

// Prepares the statistics the publisher copies (start-up).
void HTPerfMon_init(LTHD* lthd);
// The thread body: runs until the process ends, or returns at once (one
// trace line) without the reader or when registration fails. 0 when it
// ended without publishing.
int HTPerfMon_publish(int port, LTHD* lthd);
// Frees the slot; the publisher stops copying. Also run at exit.
void HTPerfMon_stop(void);
// The reader library whose presence is tested (tests point it elsewhere).
std::string HTPerfMon_libraryPath(void);
void HTPerfMon_setLibraryPath(const char* path);
// The copy period in milliseconds (250).
void HTPerfMon_setCycleMs(int ms);
