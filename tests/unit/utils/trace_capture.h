// Collects the trace lines of some components into a temporary file for the
// life of the object; text() stops the capture and returns what was written.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "corvlib/trace.h"

class TraceCapture {
 public:
  explicit TraceCapture(std::initializer_list<HTTraceComponent> components) {
    int fd = mkstemp(path_);
    if (fd >= 0) close(fd);
    HTTrace_setAll(0);
    for (HTTraceComponent c : components) HTTrace_setComponent(c, 1);
    HTTrace_setFile(path_);
  }
  ~TraceCapture() {
    stop();
    unlink(path_);
  }
  std::string text() {
    stop();
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    HTTrace_close();
    HTTrace_setAll(0);
  }
  char path_[32] = "/tmp/qeltraceXXXXXX";
  bool stopped_ = false;
};
