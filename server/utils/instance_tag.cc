// The server instance tag.
#include "server/utils/instance_tag.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <bit>
#include <mutex>

#include "corvlib/httime.h"
#include "corvlib/socket.h"

namespace {

// Sized for the longest result: the 8 letters of QELPROXY, two hashes of up to 8 hexadecimal
// digits each, and the NUL.
struct InstanceTag {
  char tag[8 + 16 + 1];
  char id[16 + 1];
  size_t length;
};

std::mutex g_tagLock;
// A pointer handed out stays intact through the next making of the tag; the making after that
// overwrites it.
InstanceTag g_tags[2];
std::atomic<const InstanceTag*> g_tag{nullptr};

}  // namespace

const char* HTMakeInstanceTag(void) {
  std::lock_guard<std::mutex> guard(g_tagLock);
  char host[129] = {0};
  if (const char* h = HTHostName()) strncpy(host, h, 128);
  unsigned now = static_cast<unsigned>(HTTime_now());
  char seed[8 + 128 + 8 + 1];
  snprintf(seed, sizeof seed, "%x%s%x", now, host, now);
  uint32_t a = 0x5050, b = 0x6060;
  for (size_t i = 0; seed[i] && i < 256; ++i) {
    // Going through signed char gives the same hash whether plain char is signed or not: byte 0xE9
    // becomes 0xFFFFFFE9.
    uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(seed[i])));
    // Sums wrap at 32 bits. With '6' (0x36) as first character, a goes from 0x5050 to 0xA0A05086.
    a = a + (std::rotl(a, 17) + c);
    b = b + (std::rotl(b, 19) + c);
  }
  // Write the record readers are not looking at, then publish it.
  InstanceTag* t = g_tag.load(std::memory_order_relaxed) == &g_tags[0] ? &g_tags[1] : &g_tags[0];
  snprintf(t->id, sizeof t->id, "%x%x", b, a);
  snprintf(t->tag, sizeof t->tag, "QELPROXY%x%x", b, a);
  t->length = strlen(t->tag);
  // Stored last, so that a reader's acquire load finds both texts and the length complete.
  g_tag.store(t, std::memory_order_release);
  return t->tag;
}

const char* HTInstanceTag_get(void) {
  const InstanceTag* t = g_tag.load(std::memory_order_acquire);
  return t ? t->tag : nullptr;
}

size_t HTInstanceTag_length(void) {
  const InstanceTag* t = g_tag.load(std::memory_order_acquire);
  return t ? t->length : 0;
}

const char* HTInstanceTag_id(void) {
  const InstanceTag* t = g_tag.load(std::memory_order_acquire);
  return t ? t->id : nullptr;
}
