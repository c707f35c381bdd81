// The gzip response filter as the configuration sets it up, and its binding
// to the deflate library.
//
// The filter's lists (content types, user-agent patterns) belong to the
// configuration being loaded, so that every load builds them afresh from
// the file and a restart never adds them a second time; the library, the
// recover mode and the deflate parameters are start-up settings of the
// process.
//
// The library is the one the CompressionFilterEnable directive names
// ("libz.so.1", a path, or a shim of our own). Each entry point is looked up
// as "mod_z_" + name, then as the plain name: deflateInit2 (six arguments:
// stream, level, method, window bits, memory level, strategy), deflate,
// crc32 and deflateEnd. A library without a six-argument deflateInit2 (zlib
// itself exports only deflateInit2_) is called through deflateInit2_ with
// the zlib version and stream size this engine was compiled with.
#pragma once
#include <stdint.h>

struct HTList;
struct z_stream_s;

// The most entries of each list.
constexpr int kZfilterSlots = 128;

struct HTZFilterConfig {
  int enabled;                // CompressionFilterEnable was given
  HTList* contentTypes;       // char*: media types (heap copies)
  HTList* htmlTxtOnlyAgents;  // HTTemplate*: agents that get only HTML and text compressed
  HTList* excludedAgents;     // HTTemplate*: agents that get nothing compressed
};

// Error numbers of ZFILTER_enable.
enum HTZfilterError {
  ZFILTER_ERR_LIBRARY = 1,       // the library could not be loaded
  ZFILTER_ERR_DEFLATEINIT2 = 2,  // an entry point is missing (2 to 5 in the order above)
  ZFILTER_ERR_DEFLATE = 3,
  ZFILTER_ERR_CRC32 = 4,
  ZFILTER_ERR_DEFLATEEND = 5,
};

// Loads the deflate library (recover 1: recovery mode). 0 on success, else an
// HTZfilterError; on failure the filter stays off.
int ZFILTER_enable(int recover, const char* library);
// Loads the library and binds the four entry points: 0 or an HTZfilterError.
int ZFILTER_loadLibrary(const char* library);
// 1 when the library is bound.
int ZFILTER_isEnabled(void);
int ZFILTER_recoverMode(void);
// Deflate parameters: level and memory level 1 to 9 (else 9), window 1 to 15
// (else 15, kept negated for raw deflate).
void ZFILTER_setCompressionLevel(int level);
void ZFILTER_setMemLevel(int level);
void ZFILTER_setWindowSize(int bits);
// The largest body the filter compresses (it holds the whole body): longer
// bodies go out as they are. Default 8 MiB.
void ZFILTER_setMaxBody(int64_t bytes);
int64_t ZFILTER_maxBody(void);
// List entries of a configuration: comma-separated media types, user-agent
// templates; a full list ignores the rest.
void ZFILTER_addContentTypes(HTZFilterConfig* config, const char* types);
void ZFILTER_addHtmlTxtOnlyUAPattern(HTZFilterConfig* config, const char* pattern);
void ZFILTER_addExcludeUAPattern(HTZFilterConfig* config, const char* pattern);
// Frees the lists of a configuration.
void ZFILTER_freeConfig(HTZFilterConfig* config);

// The bound entry points (the library must be enabled). deflateInit2 uses
// the configured level, window and memory level, method 8 and strategy 0.
int ZFILTER_deflateInit(z_stream_s* stream);
int ZFILTER_deflate(z_stream_s* stream, int flush);
unsigned long ZFILTER_crc32(unsigned long crc, const unsigned char* data, unsigned length);
int ZFILTER_deflateEnd(z_stream_s* stream);
// Forgets the library (tests load another one).
void ZFILTER_unload(void);
