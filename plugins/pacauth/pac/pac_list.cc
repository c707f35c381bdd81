// Lists with free-node pools.
#include "plugins/pacauth/pac/pac_list.h"

#include <stdlib.h>

#include "plugins/pacauth/pac/pac_msg.h"

extern "C" {

// Takes and adds nodes at the front of a list, so the last node pushed is the first one taken; the
// head itself is never handed out. A node's origin, set when it is made, decides its end: on
// release a heap node is freed and a pool node goes back to the free list. Nothing here locks, so
// threads that share a list or a pool must guard it themselves.
PacListNode* pac_list_take_first(PacList* list) {
  if (!list || !list->next) return nullptr;
  PacListNode* node = list->next;
  list->next = node->next;
  node->next = nullptr;
  return node;
}

PacListNode* pac_list_new_node(PacList* free_list, void* data) {
  PacListNode* node = pac_list_take_first(free_list);
  if (!node) {
    node = static_cast<PacListNode*>(calloc(1, sizeof(PacListNode)));
    if (!node) {
      pac_msg(1, 56);
      return nullptr;
    }
    node->origin = kPacNodeFromHeap;
  }
  node->data = data;
  return node;
}

void pac_list_push(PacList* list, PacListNode* node) {
  if (!list || !node) return;
  node->next = list->next;
  list->next = node;
}

int pac_list_release_first(PacList* free_list, PacList* list, void (*free_fn)(void*)) {
  PacListNode* node = pac_list_take_first(list);
  if (!node) return 1;
  if (free_fn && node->data) free_fn(node->data);
  node->data = nullptr;
  // Pool nodes lie inside the one block pac_node_array made, so passing one to free would corrupt
  // the heap; only the origin tells them apart.
  if (node->origin == kPacNodeFromHeap) {
    free(node);
  } else if (free_list) {
    pac_list_push(free_list, node);
  }
  return 0;
}

void pac_list_release_all(PacList* free_list, PacList* list, void (*free_fn)(void*)) {
  while (pac_list_release_first(free_list, list, free_fn) == 0) {
  }
}

void pac_list_free_data(PacList* list) {
  if (!list) return;
  for (PacListNode* node = list->next; node; node = node->next) {
    free(node->data);
    node->data = nullptr;
  }
}

int pac_node_array(int count, size_t node_size, int chain, PacListNode** out) {
  *out = nullptr;
  if (count < 0 || node_size < sizeof(PacListNode) || node_size % alignof(PacListNode) != 0) return 56;
  char* nodes = static_cast<char*>(calloc(static_cast<size_t>(count) + 1, node_size));
  if (!nodes) {
    pac_msg(1, 56);
    return 56;
  }
  // With count 3 and chaining, node 0 points to 1, 1 to 2 and 2 to 3; calloc left node 3's next
  // null, which ends the list.
  for (int i = 0; i <= count; ++i) {
    auto* node = reinterpret_cast<PacListNode*>(nodes + static_cast<size_t>(i) * node_size);
    node->number = i;
    node->origin = 0;
    if (chain && i < count) node->next = reinterpret_cast<PacListNode*>(nodes + static_cast<size_t>(i + 1) * node_size);
  }
  *out = reinterpret_cast<PacListNode*>(nodes);
  return 0;
}

void pac_free_record(PacBufferRecord* record) {
  if (!record) return;
  free(record->buffer);
  free(record);
}

}  // extern "C"
