/*
 * A test plug-in for the internal HTTP client. Built against httpdapi.h
 * alone.
 *
 * The Service function "fetch" takes the request to make from its own
 * request body: the request line and header lines up to the empty line,
 * and behind it the body of the request to make. The query string gives
 * the buffer size ("size=<n>", default 65536). It waits for the done
 * notice (and a moment more, to see a second one), then answers text/plain:
 *   "rc=<start rc> failed=<flag> counter=<counter> done=<notices> donerc=<rc> guard=#\n"
 * followed by what the buffer holds (up to its NUL); the guard is the byte
 * behind the buffer, '#' unless something wrote past its end.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "httpdapi.h"

#define EXPORT __attribute__((visibility("default")))

struct Wait {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int done;
  long rc;
};

static void onDone(void* context, long rc) {
  struct Wait* w = context;
  pthread_mutex_lock(&w->lock);
  w->done += 1;
  w->rc = rc;
  pthread_cond_broadcast(&w->cond);
  pthread_mutex_unlock(&w->lock);
}

static void send(HTTPD_HANDLE h, const char* data, unsigned long n) {
  long rc = 0;
  HTTPD_send_data(h, data, &n, &rc);
}

EXPORT void fetch(HTTPD_HANDLE h, long* rc) {
  long n = 0;
  const char* query = HTTPD_get_variable(h, "QUERY_STRING", &n);
  int size = 65536;
  if (query && strncmp(query, "size=", 5) == 0) size = atoi(query + 5);
  size_t capacity = 1 << 20, used = 0;
  char* text = malloc(capacity + 1);
  for (;;) {
    unsigned long len = capacity - used;
    long r = 0;
    if (len == 0) break;
    HTTPD_read_body(h, text + used, &len, &r);
    if (len == 0) break;
    used += len;
    if (r != HTTPD_SUCCESS) break;
  }
  text[used] = '\0';
  const char* body = NULL;
  char* end = strstr(text, "\r\n\r\n");
  if (end) body = end + 4;

  char* buffer = malloc((size_t)(size > 0 ? size : 1) + 1);
  /* '#' behind the buffer's end shows a write past it. */
  memset(buffer, '#', (size_t)(size > 0 ? size : 1) + 1);
  buffer[0] = '\0';
  int counter = 0, failed = -1;
  struct Wait w = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, -1};
  long start = -1;
  HTTPD_client_request(h, text, body, buffer, size, &counter, &failed, onDone, &w, &start);
  if (start == HTTPD_SUCCESS) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 30;
    pthread_mutex_lock(&w.lock);
    while (w.done == 0 && pthread_cond_timedwait(&w.cond, &w.lock, &until) == 0) {
    }
    pthread_mutex_unlock(&w.lock);
    usleep(200000);
  }
  char line[256];
  pthread_mutex_lock(&w.lock);
  snprintf(line, sizeof line, "rc=%ld failed=%d counter=%d done=%d donerc=%ld guard=%c\n", start, failed, counter,
           w.done, w.rc, size > 0 ? buffer[size] : '#');
  pthread_mutex_unlock(&w.lock);
  long mode = 1;
  HTTPD_set_variable(h, "CONTENT_TYPE", "text/plain", &mode);
  HTTPD_set_int_variable(h, "HTTP_STATUS", 200);
  send(h, line, strlen(line));
  if (start == HTTPD_SUCCESS && size > 0) send(h, buffer, strnlen(buffer, (size_t)size));
  free(buffer);
  free(text);
  *rc = 200;
}
