// The cache store's chunk heap.
#include "server/cache/chunk_heap.h"

#include <stdlib.h>
#include <string.h>

#include "server/cache/device_io.h"
#include "server/cache/store_hooks.h"

namespace {

// Descriptors per 8 KB piece of descriptors.
constexpr size_t kHeadersPerPiece = HTC_HEAP_CHUNK / sizeof(HTCHeapChunk);

// Pushes a descriptor onto the free list, last in, first out. It clears the fields but frees no
// memory behind `address`, so a caller must first read out what it still needs. Once the heap is
// shared, callers hold its mutex.
void giveBack(HTCHeap* heap, HTCHeapChunk* c) {
  c->kind = HTC_CHUNK_UNUSED;
  c->address = nullptr;
  c->size = 0;
  c->next = heap->freeHeaders;
  heap->freeHeaders = c;
}

}  // namespace

void HTCHeap_Init(HTCHeap* heap, uint32_t blockSize) {
  HTC_TRACE(HTC_TRACE_HEAP, "> HTCHeap_Init: heap %p, blockSize %u\n", static_cast<void*>(heap), blockSize);
  pthread_mutex_init(&heap->mutex, nullptr);
  heap->blockSize = blockSize;
  heap->allocations = nullptr;
  heap->freeBlocks = nullptr;
  heap->freeHeaders = nullptr;
  HTC_TRACE(HTC_TRACE_HEAP, "< HTCHeap_Init\n");
}

// Takes no lock, so no other thread may still be using the heap. Aligned blocks, handed out or
// not, go with their region; `freeBlocks` is just reset.
void HTCHeap_Destroy(HTCHeap* heap) {
  HTC_TRACE(HTC_TRACE_HEAP, "> HTCHeap_Destroy: heap %p\n", static_cast<void*>(heap));
  // A descriptor is always entered after the piece that holds it, so each
  // one is read before its piece is freed.
  HTCHeapChunk* c = heap->allocations;
  while (c) {
    // Read before the free, because a piece's first descriptor lies inside the very memory it
    // describes.
    HTCHeapChunk* next = c->next;
    if (c->kind == HTC_CHUNK_MEMORY) {
      free(c->address);
    } else if (c->kind == HTC_CHUNK_REGION) {
      HTCIO_BufFree(c->address, c->size);
    }
    c = next;
  }
  heap->allocations = nullptr;
  heap->freeBlocks = nullptr;
  heap->freeHeaders = nullptr;
  pthread_mutex_destroy(&heap->mutex);
  HTC_TRACE(HTC_TRACE_HEAP, "< HTCHeap_Destroy\n");
}

void HTCHeap_Calculate(size_t size, size_t chunk, size_t* outSize, size_t* count) {
  // With an 8192-byte chunk, size 20 rounds to 24 and gives 341 records; size 0 gives size 0 and
  // count 1.
  size_t rounded = (size + 7) & ~static_cast<size_t>(7);
  *outSize = rounded;
  *count = rounded != 0 && rounded < chunk ? chunk / rounded : 1;
}

HTCHeapChunk* HTCHeap_AllocHeader(HTCHeap* heap) {
  if (!heap->freeHeaders) {
    auto* piece = static_cast<HTCHeapChunk*>(malloc(kHeadersPerPiece * sizeof(HTCHeapChunk)));
    if (!piece) return nullptr;
    // The first descriptor records the piece itself, so destroying the heap frees it like other
    // memory; it never joins the free list.
    piece[0] = {piece, kHeadersPerPiece * sizeof(HTCHeapChunk), HTC_CHUNK_MEMORY, heap->allocations};
    heap->allocations = &piece[0];
    // Pushing from the end makes `piece[1]` the first one taken.
    for (size_t i = kHeadersPerPiece - 1; i >= 1; --i) giveBack(heap, &piece[i]);
  }
  HTCHeapChunk* c = heap->freeHeaders;
  heap->freeHeaders = c->next;
  c->next = nullptr;
  return c;
}

void* HTCHeap_Allocate(HTCHeap* heap, size_t size, size_t count) {
  // Dividing tests for overflow without computing a product that could wrap.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t bytes = size * count;
  // A zero-byte request still gets a distinct non-null pointer, so NULL always means failure.
  void* memory = malloc(bytes == 0 ? 1 : bytes);
  if (!memory) return nullptr;
  pthread_mutex_lock(&heap->mutex);
  HTCHeapChunk* c = HTCHeap_AllocHeader(heap);
  if (c) {
    c->address = memory;
    c->size = bytes;
    c->kind = HTC_CHUNK_MEMORY;
    c->next = heap->allocations;
    heap->allocations = c;
  }
  pthread_mutex_unlock(&heap->mutex);
  // Memory without a descriptor would be missed at destruction, so it is given up here.
  if (!c) {
    free(memory);
    return nullptr;
  }
  HTC_TRACE(HTC_TRACE_HEAP, "  HTCHeap_Allocate: heap %p, %zu bytes at %p\n", static_cast<void*>(heap), bytes, memory);
  return memory;
}

void* HTCHeap_BlockAllocate(HTCHeap* heap) {
  pthread_mutex_lock(&heap->mutex);
  const uint32_t b = heap->blockSize;
  if (b == 0) {
    pthread_mutex_unlock(&heap->mutex);
    return nullptr;
  }
  if (!heap->freeBlocks) {
    // Block size 4096 gives 16 blocks; 48 KB gives one block and a region of just 48 KB.
    const uint32_t blocks = b <= HTC_HEAP_REGION ? HTC_HEAP_REGION / b : 1;
    const size_t regionSize = static_cast<size_t>(blocks) * b;
    auto* region = static_cast<unsigned char*>(HTCIO_BufAlloc(regionSize));
    HTCHeapChunk* regionChunk = region ? HTCHeap_AllocHeader(heap) : nullptr;
    HTCHeapChunk* taken = nullptr;
    bool ok = regionChunk != nullptr;
    // Blocks are listed so that the lowest address is handed out first.
    for (uint32_t i = blocks; ok && i-- > 0;) {
      HTCHeapChunk* c = HTCHeap_AllocHeader(heap);
      if (!c) {
        ok = false;
        break;
      }
      c->address = region + static_cast<size_t>(i) * b;
      c->size = b;
      c->kind = HTC_CHUNK_FREE_BLOCK;
      c->next = taken;
      taken = c;
    }
    // Nothing of the new region is in the heap's lists yet, so undoing touches only local chains.
    // Descriptor pieces added meanwhile stay for later use.
    if (!ok) {
      while (taken) {
        HTCHeapChunk* next = taken->next;
        giveBack(heap, taken);
        taken = next;
      }
      if (regionChunk) giveBack(heap, regionChunk);
      if (region) HTCIO_BufFree(region, regionSize);
      pthread_mutex_unlock(&heap->mutex);
      return nullptr;
    }
    regionChunk->address = region;
    regionChunk->size = regionSize;
    regionChunk->kind = HTC_CHUNK_REGION;
    regionChunk->next = heap->allocations;
    heap->allocations = regionChunk;
    heap->freeBlocks = taken;
  }
  HTCHeapChunk* c = heap->freeBlocks;
  heap->freeBlocks = c->next;
  void* block = c->address;
  // Only the descriptor is recycled; the block's memory stays owned by its region until the heap
  // is destroyed.
  giveBack(heap, c);
  pthread_mutex_unlock(&heap->mutex);
  HTC_TRACE(HTC_TRACE_HEAP, "  HTCHeap_BlockAllocate: heap %p, block %p\n", static_cast<void*>(heap), block);
  return block;
}
