// storeformat: prepares a block device, or a regular file it creates, as a
// cache device. It checks the block size and the device size, asks the
// operator to confirm, and writes a super block that marks the device as
// formatted only; the engine's device check formats it from there.
//
//   storeformat <devpath> [-blocksize <block size>] [-blocks <number blocks>]
//   storeformat -file <filepath> [-blocksize <block size>] -blocks <number blocks>
//
// Exit code 0 after "Done" or when the operator answers no; 1 on a usage
// error, any failure, or when standard input ends before an answer.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/catalog.h"
#include "server/cache/device_format.h"
#include "server/cache/device_io.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"
#include "server/cache/super_block.h"
#include "server/runtime/nls_format.h"

namespace {

constexpr uint32_t kDefaultBlockSize = 8192;
constexpr size_t kAnswerLine = 512;

const char* msg(HTCMsgNumber n) { return HTCNls_GetMessage(n); }

int usage() {
  fputs(msg(HTC_MSG_FORMAT_USAGE), stderr);
  fputs(msg(HTC_MSG_FORMAT_USAGE_FILE), stderr);
  return 1;
}

// A number as strtol reads it in base 0; false when characters are left
// over, it overflows, or it does not fit 32 unsigned bits.
bool parseNumber(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < 0 || static_cast<unsigned long>(v) > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Asks until the answer is the yes or the no word: 1 yes, 0 no, -1 when
// standard input ends (or fails) first.
int confirm(const char* path) {
  const char* yes = msg(HTC_MSG_FORMAT_YES);
  const char* no = msg(HTC_MSG_FORMAT_NO);
  for (;;) {
    nlsPrintf(msg(HTC_MSG_FORMAT_CONFIRM), path, yes, no);
    fflush(stdout);
    char line[kAnswerLine];
    if (!fgets(line, sizeof line, stdin)) {
      fputs("\n", stdout);
      return -1;
    }
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    if (!whole) {
      // A longer line is no answer: the rest of it is skipped.
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
      if (n == sizeof line - 1) continue;
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (strcmp(line, yes) == 0) return 1;
    if (strcmp(line, no) == 0) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!HTCatalog_open(HT_CATALOG_STORE, 0)) {
    fputs("\nMessage catalog error: the message catalog could not be loaded or is invalid.\n\n", stderr);
  }
  HTCNls_InitOnce();

  if (argc < 2) return usage();
  bool fileMode = strcmp(argv[1], msg(HTC_MSG_FORMAT_FILE_OPTION)) == 0;
  int next = fileMode ? 2 : 1;
  if (next >= argc) return usage();
  const char* path = argv[next++];
  if (path[0] == '-') return usage();
  if (fileMode && next >= argc) return usage();

  uint32_t blockSize = kDefaultBlockSize;
  uint32_t blocks = 0;
  bool haveBlockSize = false, haveBlocks = false;
  while (next < argc) {
    const char* option = argv[next];
    const char* value = next + 1 < argc ? argv[next + 1] : nullptr;
    if (strcmp(option, "-blocksize") == 0 && !haveBlockSize && parseNumber(value, &blockSize)) {
      haveBlockSize = true;
    } else if (strcmp(option, "-blocks") == 0 && !haveBlocks && parseNumber(value, &blocks)) {
      haveBlocks = true;
    } else {
      return usage();
    }
    next += 2;
  }
  if (fileMode && !haveBlocks) return usage();

  char text[HTC_ERROR_TEXT];
  int error = HTC_OK;
  int log2B = 0;
  if (HTCFs_ValidateBlockSize(blockSize, &log2B, &error) != HTC_OK) {
    nlsPrintf(msg(HTC_MSG_FORMAT_FAILED), path, HTCNls_ErrorText(error, text));
    return 1;
  }
  const uint32_t minimum = (16u << 20) / blockSize + 1;
  if (haveBlocks && blocks < minimum) {
    nlsPrintf(msg(HTC_MSG_FORMAT_TOO_FEW_BLOCKS), path, static_cast<int>(minimum));
    return 1;
  }

  int answer = confirm(path);
  if (answer < 0) return 1;
  if (answer == 0) return 0;

  HTCIODevice* device = nullptr;
  uint32_t count = blocks;
  if (fileMode) {
    nlsPrintf(msg(HTC_MSG_FORMAT_PROGRESS), path, static_cast<int>(blockSize), static_cast<int>(count));
    fflush(stdout);
    HTCIO_DeviceCreate(path, &device, &error);
    if (error == HTC_OK) HTCIO_SetSize(device, log2B, count, &error);
    if (device) {
      int closeError = HTC_OK;
      HTCIO_DeviceClose(&device, &closeError);
      if (error == HTC_OK) error = closeError;
    }
    if (error != HTC_OK) {
      nlsPrintf(msg(HTC_MSG_FORMAT_STEP_FAILED), HTCNls_ErrorText(error, text));
      return 1;
    }
  } else {
    uint32_t size = 0;
    HTCIO_DeviceOpen(path, &device, &error);
    if (error == HTC_OK) HTCIO_GetSize(device, log2B, &size, &error);
    if (device) {
      int closeError = HTC_OK;
      HTCIO_DeviceClose(&device, &closeError);
      if (error == HTC_OK) error = closeError;
    }
    if (error != HTC_OK) {
      nlsPrintf(msg(HTC_MSG_FORMAT_FAILED), path, HTCNls_ErrorText(error, text));
      return 1;
    }
    count = haveBlocks && blocks < size ? blocks : size;
    if (count < minimum) {
      nlsPrintf(msg(HTC_MSG_FORMAT_TOO_FEW_BLOCKS), path, static_cast<int>(minimum));
      return 1;
    }
    nlsPrintf(msg(HTC_MSG_FORMAT_PROGRESS), path, static_cast<int>(blockSize), static_cast<int>(count));
    fflush(stdout);
  }

  HTCFsck_WriteSuperBlock(path, HTC_DEVICE_UNASSIGNED, blockSize, count, 0, 0, 0, HTC_SB_FORMATTED, HTC_DEVICE_LABEL,
                          &error);
  if (error != HTC_OK) {
    nlsPrintf(msg(HTC_MSG_FORMAT_STEP_FAILED), HTCNls_ErrorText(error, text));
    return 1;
  }
  fputs(msg(HTC_MSG_FORMAT_DONE), stdout);
  return 0;
}
