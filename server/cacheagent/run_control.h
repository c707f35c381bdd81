// The cache agent program: its command line, start-up, the run thread that
// runs the refresh once, a given number of times or for ever, the master
// loop of one run, and the start and end of the workers.
//
// Command line: -r <configuration file> (not beginning with "-"), -debug
// <geturl|parseurl>, -vv (trace on standard error), -rp <runs>, -rps
// <requests per second>, -mc <connections>. Any other argument, or an
// option without its argument, prints the usage and ends with exit code 1;
// so does a configuration that cannot be loaded. After the last run the
// program ends with exit code 0.
#pragma once

// The program's main function.
int CAMain(int argc, char** argv);

// Sets LOCPATH from VRNS_LOCALES and the locale name the summary path and
// the catalogs use.
void CASetLocale(void);
void CAStartWorkers(void);
// The end of a run: after the last one the workers are stopped (and their
// records deleted once their threads ended); the visited table and the
// queue are emptied and the host hits start again from 0.
void CAStopWorkers(void);
// One run: waits until its work is done or its time is up, then writes its
// summary page and ends it.
void CAMaster(void);
void CARunThread(void* unused);
