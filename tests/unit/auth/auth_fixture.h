// Shared pieces of the access-control tests: streams over texts and file
// times set to the nanosecond, beside the configuration tests' temporary
// directories and error-log capture.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "corvlib/lthd.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/utils/sthd.h"
#include "tests/unit/config/config_fixture.h"

namespace authtest {

using qeltest::errorLines;
using qeltest::TempDir;

// Rewrites a file and gives it a modification time in the same second as
// before but another nanosecond, so only a nanosecond comparison sees it.
inline void rewriteSameSecond(const std::string& path, const std::string& text) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  timespec times[2] = {before.st_atim, before.st_mtim};
  times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A read stream over a text (closed by the caller).
inline FILE* textStream(const std::string& text) {
  FILE* f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return f;
}

// The test thread's context, with the engine's per-thread record.
inline LTHD* threadContext() {
  HTSRegisterDaemon();
  HTDaemon_bindLayers();
  LTHD* lthd = HTThreadCtx_current();
  if (!HTSthd(lthd)) {
    // A context made before the component was registered gets it at its
    // next stretch of work.
    HTThreadCtx_enterWork(-1, lthd);
    HTThreadCtx_leaveWork(-1, lthd);
  }
  return lthd;
}

}  // namespace authtest
