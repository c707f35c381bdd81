// Port-range and address-mask list nodes.
#include "server/config/connect_lists.h"

#include <stdlib.h>

#include "corvlib/memory.h"
#include "server/config/config_values.h"

HTIpMask* HTIpMask_new(const char* mask, int positive) {
  auto* node = static_cast<HTIpMask*>(HT_CALLOC(1, sizeof(HTIpMask)));
  node->positive = positive ? 1 : 0;
  node->mask = HTConfig_strdup(mask);
  return node;
}

void HTIpMask_freeList(HTIpMask* list) {
  while (list) {
    HTIpMask* next = list->next;
    free(list->mask);
    free(list);
    list = next;
  }
}

void HTPortRange_freeList(HTPortRange* list) {
  while (list) {
    HTPortRange* next = list->next;
    free(list);
    list = next;
  }
}
