// The performance-counter reader over the engines' shared memory.
#include "install/perfcounters/perfcounters.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>
#include <vector>

#include "server/proxy/startup/perf_shm.h"
#include "server/utils/stat_words.h"

namespace {

// Title indexes are relative to these; with no performance name tables to
// index they are 0.
constexpr uint32_t kFirstCounter = 0;
constexpr uint32_t kFirstHelp = 0;

// The counters as the reader shows them: their type and default scale.
// Counter i has the relative title index 2 * (i + 1) and lies at offset
// 4 + 4 * i of the counter block.
struct CounterShape {
  uint32_t type;
  int32_t scale;
};
constexpr uint32_t kRate = PERF_COUNTER_COUNTER;
constexpr uint32_t kRaw = PERF_COUNTER_RAWCOUNT;
constexpr CounterShape kCounters[PERF_COUNTER_COUNT] = {
    {kRate, -3}, {kRate, 0},  {kRaw, 0}, {kRaw, -3},  // 0-3
    {kRaw, 0},   {kRaw, 0},   {kRaw, 0}, {kRaw, 0},  {kRaw, 0}, {kRaw, 0}, {kRaw, 0}, {kRaw, 0},
    {kRaw, 0},   {kRaw, 0},   {kRaw, 0}, {kRaw, 0},  {kRaw, 0}, {kRaw, 0}, {kRaw, 0},  // 4-18
    {kRaw, -3},  {kRate, -3}, {kRaw, 0}, {kRaw, 0},                                    // 19-22
};
static_assert(PERF_COUNTER_COUNT == HT_STAT_WORDS, "one counter per statistics word");
static_assert(HT_PERF_BLOCK_SIZE == PERF_COUNTER_COUNT * 4, "the published block holds the counters");

// One attached engine.
struct Attached {
  HTPerfSlot slot;
  HTPerfMapping counters;  // the counter mapping with the instance mutex
};

std::mutex g_lock;  // everything below
std::vector<Attached> g_instances;
std::vector<unsigned char> g_block;  // the prepared data block, empty when nothing is prepared

void makeTemplate(unsigned char* out) {
  auto* object = reinterpret_cast<PERF_OBJECT_TYPE*>(out);
  *object = PERF_OBJECT_TYPE{};
  object->definitionLength.set(PERF_TEMPLATE_SIZE);
  object->headerLength.set(sizeof(PERF_OBJECT_TYPE));
  object->objectNameTitleIndex.set(kFirstCounter);
  object->objectHelpTitleIndex.set(kFirstHelp);
  object->detailLevel.set(PERF_DETAIL_NOVICE);
  object->numCounters.set(PERF_COUNTER_COUNT);
  object->defaultCounter.set(0);
  object->codePage.set(0);
  auto* defs = reinterpret_cast<PERF_COUNTER_DEFINITION*>(out + sizeof(PERF_OBJECT_TYPE));
  for (int i = 0; i < PERF_COUNTER_COUNT; ++i) {
    PERF_COUNTER_DEFINITION& d = defs[i];
    d = PERF_COUNTER_DEFINITION{};
    const uint32_t relative = 2 * static_cast<uint32_t>(i + 1);
    d.byteLength.set(sizeof(PERF_COUNTER_DEFINITION));
    d.counterNameTitleIndex.set(kFirstCounter + relative);
    d.counterHelpTitleIndex.set(kFirstHelp + relative);
    d.defaultScale.set(static_cast<uint32_t>(kCounters[i].scale));
    d.detailLevel.set(PERF_DETAIL_NOVICE);
    d.counterType.set(kCounters[i].type);
    d.counterSize.set(4);
    d.counterOffset.set(4 + 4 * static_cast<uint32_t>(i));
  }
}

PERF_INSTANCE_DEFINITION* instanceAt(size_t i) {
  return reinterpret_cast<PERF_INSTANCE_DEFINITION*>(g_block.data() + PERF_TEMPLATE_SIZE + i * PERF_INSTANCE_SIZE);
}

PERF_COUNTER_BLOCK* countersAt(size_t i) {
  return reinterpret_cast<PERF_COUNTER_BLOCK*>(g_block.data() + PERF_TEMPLATE_SIZE + i * PERF_INSTANCE_SIZE +
                                               sizeof(PERF_INSTANCE_DEFINITION));
}

void writeInstance(size_t i, int port) {
  PERF_INSTANCE_DEFINITION* def = instanceAt(i);
  def->byteLength.set(sizeof(PERF_INSTANCE_DEFINITION));
  def->parentObjectTitleIndex.set(0);
  def->parentObjectInstance.set(0);
  def->uniqueId.set(0xFFFFFFFFu);
  def->nameOffset.set(offsetof(PERF_INSTANCE_DEFINITION, name));
  char name[32];
  int n = snprintf(name, sizeof name, "Port %d", port);
  // The name is ASCII: each character is one UTF-16LE unit.
  for (int c = 0; c < n; ++c) def->name[2 * c] = static_cast<unsigned char>(name[c]);
  def->nameLength.set(2 * static_cast<uint32_t>(n + 1));
  countersAt(i)->byteLength.set(sizeof(PERF_COUNTER_BLOCK));
}

void closeAll() {
  for (Attached& a : g_instances) HTPerfShm_close(&a.counters);
  g_instances.clear();
  g_block.clear();
  g_block.shrink_to_fit();
}

// Walks the registry under its mutex: stale slots are cleared, the others
// attached when their objects can be opened. False when the registry's
// mutex did not come in time.
bool attachInstances(HTPerfMapping* registry) {
  if (!HTPerfShm_lockWait(registry, HT_PERF_READER_WAIT_MS)) return false;
  for (int i = 1; i < HT_PERF_SLOTS; ++i) {
    HTPerfSlot s;
    HTPerfSlot_decode(registry->view, i, &s);
    if (s.port == 0) continue;
    if (HTPerfShm_slotStale(i)) {
      HTPerfShm_clearSlot(registry->view, i);
      continue;
    }
    // A live engine whose objects this reader may not open (another
    // account's) is left alone, not cleared.
    if (!s.mutexName[0] || !s.counterName[0]) continue;
    Attached a{s, HTPerfMapping{}};
    if (HTPerfShm_open(s.counterName, HT_PERF_BLOCK_SIZE, &a.counters, s.mutexName, HT_PERF_OPEN_EXISTING)) {
      g_instances.push_back(a);
    }
  }
  HTPerfShm_unlock(registry);
  return true;
}

}  // namespace

uint32_t openPVXperf(const char*) {
  std::lock_guard<std::mutex> guard(g_lock);
  closeAll();
  HTPerfMapping registry;
  if (!HTPerfShm_open(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE, &registry, HT_PERF_REGISTRY_MUTEX,
                      HT_PERF_OPEN_EXISTING)) {
    return PERF_RESULT_OK;  // no engine has published yet
  }
  bool walked = attachInstances(&registry);
  HTPerfShm_close(&registry);
  if (!walked) {
    closeAll();
    return PERF_RESULT_OK;
  }
  if (g_instances.empty()) return PERF_RESULT_INVALID_HANDLE;
  const size_t size = PERF_TEMPLATE_SIZE + g_instances.size() * PERF_INSTANCE_SIZE;
  try {
    g_block.assign(size, 0);
  } catch (const std::bad_alloc&) {
    closeAll();
    return PERF_RESULT_INVALID_HANDLE;
  }
  makeTemplate(g_block.data());
  auto* object = reinterpret_cast<PERF_OBJECT_TYPE*>(g_block.data());
  object->totalByteLength.set(static_cast<uint32_t>(size));
  object->numInstances.set(static_cast<uint32_t>(g_instances.size()));
  for (size_t i = 0; i < g_instances.size(); ++i) writeInstance(i, g_instances[i].slot.port);
  return PERF_RESULT_OK;
}

uint32_t collectPVXperf(const char* valueName, void** data, uint32_t* bytes, uint32_t* objects) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!bytes || !data || !*data) return PERF_RESULT_MORE_DATA;
  auto none = [&](uint32_t result) {
    *bytes = 0;
    if (objects) *objects = 0;
    return result;
  };
  if (g_block.empty()) return none(PERF_RESULT_OK);
  if (*bytes < g_block.size()) return none(PERF_RESULT_MORE_DATA);
  if (!valueName || valueName[0] == 'F' || valueName[0] == 'f') return none(PERF_RESULT_OK);
  for (size_t i = 0; i < g_instances.size(); ++i) {
    // An engine stuck holding its mutex keeps its previous counters.
    HTPerfMapping* m = &g_instances[i].counters;
    PERF_COUNTER_BLOCK* block = countersAt(i);
    if (HTPerfShm_lockWait(m, HT_PERF_READER_WAIT_MS)) {
      memcpy(block->counters, m->view, HT_PERF_BLOCK_SIZE);
      HTPerfShm_unlock(m);
    }
    for (const HTStatWordInfo& w : kHTStatWords) {
      if (w.repeats >= 0) block->counters[w.word] = block->counters[w.repeats];
    }
  }
  memcpy(*data, g_block.data(), g_block.size());
  *data = static_cast<unsigned char*>(*data) + g_block.size();
  *bytes = static_cast<uint32_t>(g_block.size());
  if (objects) *objects = 1;
  return PERF_RESULT_OK;
}

uint32_t closePVXperf(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  closeAll();
  return PERF_RESULT_OK;
}
