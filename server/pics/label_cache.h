// The label cache's directive: "cachelabel" is claimed and its arguments
// are not used (label caching is not switched by it).
#pragma once
#include <stdio.h>

struct LTHD;
struct HTConfigData;
struct HTConfigReader;

// Registers the "PICS Label Cache" parser (start-up, once).
void PicsLabelCache_init(LTHD* lthd);
int PicsLabelCache_configParser(HTConfigReader* reader, HTConfigData* configuration, char** words, char* rest,
                                int count, FILE* file, LTHD* lthd);
