// Singly linked lists with free-node pools.
//
// A list is a head node whose `next` is the first node. A node holds a
// data pointer and its origin: kPacNodeFromHeap for a node taken from the
// heap, 0 for one from a free-node pool (an array made at once by
// pac_node_array, whose node 0 is the free list's head).
#pragma once
#include <stddef.h>

extern "C" {

enum { kPacNodeFromHeap = -2 };

struct PacListNode {
  void* data;
  int origin;
  int number;  // position in its pool (pool nodes only)
  PacListNode* next;
};
typedef PacListNode PacList;

// The first node, unlinked; NULL when the list is empty.
PacListNode* pac_list_take_first(PacList* list);
// A node for `data`: from the free list when it has one, else from the heap.
PacListNode* pac_list_new_node(PacList* free_list, void* data);
// Inserts the node at the front.
void pac_list_push(PacList* list, PacListNode* node);
// Unlinks the first node, calls free_fn (when given) on its data, gives
// the node back to the free list or frees it; 0, or 1 when the list is empty.
int pac_list_release_first(PacList* free_list, PacList* list, void (*free_fn)(void*));
void pac_list_release_all(PacList* free_list, PacList* list, void (*free_fn)(void*));
// Frees the data of every node (the nodes stay).
void pac_list_free_data(PacList* list);
// count + 1 nodes of node_size bytes each (at least a PacListNode), node i
// numbered i; with `chain` nodes 1 to count are chained behind node 0, the
// free list's head. 0, or 56 when the memory cannot be had.
int pac_node_array(int count, size_t node_size, int chain, PacListNode** out);

// A record with one owned buffer.
struct PacBufferRecord {
  char* buffer;
  size_t size;
};
// Frees the record's buffer and the record.
void pac_free_record(PacBufferRecord* record);

}  // extern "C"
