/* The test plug-ins' log: each line a plug-in writes goes, with a newline,
 * to the file named in g_log (set by the plug-in's initialisation); nothing
 * is written while no file is named. */
#ifndef QEL_TEST_PLUGIN_LOG_H
#define QEL_TEST_PLUGIN_LOG_H

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

static char g_log[512];

static void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void logLine(const char* format, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0 || !g_log[0]) return;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  int fd = open(g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line, (size_t)n);
  (void)w;
  close(fd);
}

#endif
