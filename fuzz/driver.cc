// A small driver for fuzz targets where libFuzzer is not at hand (g++
// builds): it runs the files named on the command line, or -runs=N inputs
// mutated from the target's seeds by a fixed pseudo-random sequence. Each
// input sits in a heap block of exactly its size, so that a read past its
// end is caught by the address sanitizer.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint64_t g_state = 0x9E3779B97F4A7C15ULL;

uint64_t next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

void run(const std::vector<uint8_t>& input) {
  uint8_t* block = static_cast<uint8_t*>(malloc(input.size() ? input.size() : 1));
  if (!input.empty()) memcpy(block, input.data(), input.size());
  LLVMFuzzerTestOneInput(block, input.size());
  free(block);
}

std::vector<uint8_t> mutate(std::vector<uint8_t> in) {
  const int edits = 1 + static_cast<int>(next() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = in.empty() ? 0 : next() % in.size();
    switch (next() % 6) {
      case 0:
        if (!in.empty()) in[at] = static_cast<uint8_t>(next());
        break;
      case 1:
        if (!in.empty()) in[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        break;
      case 2:
        in.insert(in.begin() + static_cast<long>(at), static_cast<uint8_t>(next()));
        break;
      case 3:
        if (!in.empty()) in.erase(in.begin() + static_cast<long>(at));
        break;
      case 4:
        in.resize(at);
        break;
      default:
        // A length field that agrees with the bytes, so the body is read.
        if (in.size() >= 2) {
          in[0] = static_cast<uint8_t>((in.size() - 2) >> 8);
          in[1] = static_cast<uint8_t>(in.size() - 2);
        }
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-runs=", 6) == 0) {
      runs = atol(argv[i] + 6);
    } else {
      files.push_back(argv[i]);
    }
  }
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    run(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
  const std::vector<std::vector<uint8_t>> seeds = fuzzSeeds();
  for (const auto& s : seeds) run(s);
  for (long i = 0; i < runs; ++i) run(mutate(seeds[next() % seeds.size()]));
  printf("%ld inputs run\n", runs + static_cast<long>(seeds.size() + files.size()));
  return 0;
}
