// The gzip response filter as the configuration sets it up.
//
// The filter's lists (content types, user-agent patterns) belong to the
// configuration being loaded, so that a restart builds them afresh; the
// library and the deflate parameters are start-up settings of the process.
#pragma once

struct HTList;

struct HTZFilterConfig {
  int enabled;                // CompressionFilterEnable was given
  HTList* contentTypes;       // char*
  HTList* htmlTxtOnlyAgents;  // char*: agents that get only HTML and text compressed
  HTList* excludedAgents;     // char*: agents that get nothing compressed
};

// Loads the deflate library (recover 1: recovery mode). 0 on success, else an
// error number.
int ZFILTER_enable(int recover, const char* library);
// Deflate parameters: level and memory level 1 to 9 (else 9), window 1 to 15
// (else 15).
void ZFILTER_setCompressionLevel(int level);
void ZFILTER_setMemLevel(int level);
void ZFILTER_setWindowSize(int bits);
// List entries of a configuration (heap copies).
void ZFILTER_addContentTypes(HTZFilterConfig* config, const char* types);
void ZFILTER_addHtmlTxtOnlyUAPattern(HTZFilterConfig* config, const char* pattern);
void ZFILTER_addExcludeUAPattern(HTZFilterConfig* config, const char* pattern);
// Frees the lists of a configuration.
void ZFILTER_freeConfig(HTZFilterConfig* config);
