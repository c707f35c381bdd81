/* Deflate libraries for the compression filter tests. The full one exports
 * the filter's entry points under their "mod_z_" names with the six-argument
 * deflateInit2, forwarding to zlib, and counts the streams it starts; the
 * partial one (ZSHIM_PARTIAL, not linked with zlib) lacks crc32 and
 * deflateEnd. */
#include <zlib.h>

#define ZSHIM_EXPORT __attribute__((visibility("default")))

ZSHIM_EXPORT int zshim_inits = 0;
#ifndef ZSHIM_PARTIAL
/* When positive, deflate fails from that call on (counted from 1). */
ZSHIM_EXPORT int zshim_failAt = 0;
static int deflateCalls = 0;

ZSHIM_EXPORT int mod_z_deflateInit2(z_streamp s, int level, int method, int bits, int memLevel, int strategy) {
  ++zshim_inits;
  deflateCalls = 0;
  return deflateInit2(s, level, method, bits, memLevel, strategy);
}
ZSHIM_EXPORT int mod_z_deflate(z_streamp s, int flush) {
  if (zshim_failAt > 0 && ++deflateCalls >= zshim_failAt) return Z_STREAM_ERROR;
  return deflate(s, flush);
}
ZSHIM_EXPORT unsigned long mod_z_crc32(unsigned long crc, const unsigned char* data, unsigned length) {
  return crc32(crc, data, length);
}
ZSHIM_EXPORT int mod_z_deflateEnd(z_streamp s) { return deflateEnd(s); }
#else
ZSHIM_EXPORT int mod_z_deflateInit2(z_streamp s, int level, int method, int bits, int memLevel, int strategy) {
  (void)s, (void)level, (void)method, (void)bits, (void)memLevel, (void)strategy;
  return Z_STREAM_ERROR;
}
ZSHIM_EXPORT int mod_z_deflate(z_streamp s, int flush) {
  (void)s, (void)flush;
  return Z_STREAM_ERROR;
}
#endif
