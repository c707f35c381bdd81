// qelperf: prints the counters every running engine publishes, one line
// per engine: its instance name ("Port <n>") and its 23 counters as
// name=value, read through the performance-counter reader library the way
// a performance monitor reads them (Open, Collect, Close). Exit 0 with at
// least one engine, 1 when no engine publishes, 2 on a usage error.
// QELPROXY_SHM_PREFIX selects the engines' shared memory as it does for
// the engines.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install/perfcounters/perfcounters.h"
#include "server/utils/stat_words.h"

namespace {

constexpr const char* kNoEngine = "qelperf: no engine publishes its counters\n";

// The instance's name, UTF-16LE narrowed to ASCII.
std::string instanceName(const PERF_INSTANCE_DEFINITION& def) {
  std::string out;
  const uint32_t length = def.nameLength.get();
  for (uint32_t i = 0; i + 1 < length && i + 1 < sizeof def.name; i += 2) {
    unsigned unit = def.name[i] | def.name[i + 1] << 8;
    if (unit == 0) break;
    out += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return out;
}

// Prints one line per instance of the block; the number of lines, or -1
// when the block is not laid out as expected.
int printBlock(const unsigned char* block, size_t size) {
  if (size < PERF_TEMPLATE_SIZE) return -1;
  const auto* object = reinterpret_cast<const PERF_OBJECT_TYPE*>(block);
  const uint32_t instances = object->numInstances.get();
  if (object->definitionLength.get() != PERF_TEMPLATE_SIZE || object->numCounters.get() != PERF_COUNTER_COUNT ||
      object->totalByteLength.get() != size || size != PERF_TEMPLATE_SIZE + instances * size_t{PERF_INSTANCE_SIZE}) {
    return -1;
  }
  const auto* defs = reinterpret_cast<const PERF_COUNTER_DEFINITION*>(block + sizeof(PERF_OBJECT_TYPE));
  for (uint32_t i = 0; i < instances; ++i) {
    const unsigned char* at = block + PERF_TEMPLATE_SIZE + i * size_t{PERF_INSTANCE_SIZE};
    const auto* def = reinterpret_cast<const PERF_INSTANCE_DEFINITION*>(at);
    const unsigned char* counters = at + sizeof(PERF_INSTANCE_DEFINITION);
    std::string line = instanceName(*def);
    for (const HTStatWordInfo& w : kHTStatWords) {
      const uint32_t offset = defs[w.word].counterOffset.get();
      if (offset + 4 > sizeof(PERF_COUNTER_BLOCK)) return -1;
      PerfLe32 value;
      memcpy(value.b, counters + offset, 4);
      line += " " + std::string(w.name) + "=" + std::to_string(value.get());
    }
    puts(line.c_str());
  }
  return static_cast<int>(instances);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  if (openPVXperf(nullptr) != PERF_RESULT_OK) {
    fputs(kNoEngine, stderr);
    return 1;
  }
  // The block's size is not known before: grow the buffer until it fits
  // (255 engines at most).
  constexpr size_t kLargest = PERF_TEMPLATE_SIZE + 255 * PERF_INSTANCE_SIZE;
  std::vector<unsigned char> buffer(PERF_TEMPLATE_SIZE + 4 * PERF_INSTANCE_SIZE);
  uint32_t bytes = 0, objects = 0, result;
  for (;;) {
    void* data = buffer.data();
    bytes = static_cast<uint32_t>(buffer.size());
    result = collectPVXperf("Global", &data, &bytes, &objects);
    if (result != PERF_RESULT_MORE_DATA || buffer.size() >= kLargest) break;
    buffer.resize(std::min(buffer.size() * 2, kLargest));
  }
  int lines = result == PERF_RESULT_OK && objects == 1 ? printBlock(buffer.data(), bytes) : 0;
  closePVXperf();
  if (lines < 0) {
    fputs("qelperf: the counter block is not laid out as expected\n", stderr);
    return 1;
  }
  if (lines == 0) {
    fputs(kNoEngine, stderr);
    return 1;
  }
  return 0;
}
