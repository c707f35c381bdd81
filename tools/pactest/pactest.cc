// pactest: replays the authorization requests of an input file (or pings
// the daemon once per line) through the pac connection pool, on the main
// thread or on several threads at once, each reading the whole file.
//
// Input lines: user id, password, client address, client host, a number
// (ignored) and URL, separated by blanks or TABs; "#" begins a comment
// line; a missing field is sent as the empty text.
#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

// The read buffer adds two bytes to this, for the newline fgets keeps and the terminating null.
constexpr int kLineLength = 4095;
constexpr int kDefaultEndpoint = 2222;

// The command line's settings. parse() fills them before any thread exists and nothing changes
// them afterwards, so the test threads read them without a lock.
struct Options {
  std::string input;
  std::string outputDir = ".";
  int threads = 0;
  int tests = 0;
  std::string debug;
  bool ping = false;
  int sleepMs = 0;
  bool version = false;
  bool threadTest = false;
};
Options g_options;

[[noreturn]] void usage() {
  char host[256] = "localhost";
  // Passing one byte less than the array keeps its last byte zero, so a cut-off name still ends in
  // a null.
  gethostname(host, sizeof host - 1);
  fputs(
      "\nUsage:\n\n\tpactest\t-i[input file]* -o[output dir] -t[number of threads] -n[tests] -d[debug level] -v -p\n\n",
      stderr);
  fputs("\tWhere: \n\n", stderr);
  fputs("\t\t-i [input file] \t- file containing line item test data\n", stderr);
  fputs("\t\t-o [output dir] \t- directory containing test results\n", stderr);
  fputs("\t\t-t [number of threads]\t\n\n", stderr);
  fputs("\t\t-n [tests]\t\t- number of loops to execute - default: all \n", stderr);
  fputs("\t\t-d [debug level]\t- ( 1 - 9 )\n\n", stderr);
  fputs("\t\t-p \t\t\t- merely ping server instead of auth request\n", stderr);
  fputs("\t\t-v \t\t\t- version of this driver\n", stderr);
  fputs("\t\t* Required Input\n\n", stderr);
  fprintf(stderr, "\t\tDefault server name: %s   Default endpoint: %d\n\n", host, kDefaultEndpoint);
  exit(1);
}

void parse(int argc, char** argv) {
  if (argc < 2) usage();
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" or "/" and any word outside a value position end in the usage text.
    if ((arg[0] != '-' && arg[0] != '/') || !arg[1]) usage();
    // Option letters match in either case. The cast keeps bytes above 127 from reaching tolower as
    // negative numbers.
    char option = static_cast<char>(tolower(static_cast<unsigned char>(arg[1])));
    // A value follows its letter or stands in the next argument; -n and -s
    // take the next argument only when it is not an option.
    auto value = [&](bool optional) -> const char* {
      if (arg[2]) return arg + 2;
      // Advancing i here makes the outer loop step over the value: "-t4" uses one argument, "-t 4"
      // two.
      if (i + 1 < argc && (!optional || argv[i + 1][0] != '-')) return argv[++i];
      return nullptr;
    };
    const char* v = nullptr;
    switch (option) {
      case 'i':
        if (!(v = value(false))) usage();
        g_options.input = v;
        break;
      case 'o':
        if (!(v = value(false))) usage();
        g_options.outputDir = v;
        break;
      case 't':
        if (!(v = value(false))) usage();
        g_options.threads = atoi(v);
        break;
      case 'n':
        // Without a number the count stays 0, which performTests takes as no limit. In "-n -p" the
        // "-p" is left for the next round.
        if ((v = value(true))) g_options.tests = atoi(v);
        break;
      case 'd':
        if (!(v = value(false))) usage();
        g_options.debug = v;
        break;
      case 's':
        if ((v = value(true))) g_options.sleepMs = atoi(v);
        break;
      case 'p': g_options.ping = true; break;
      case 'v': g_options.version = true; break;
      case 'l': g_options.threadTest = true; break;
      default: usage();
    }
  }
  // The input file is demanded for every mode, the thread test included, since this check comes
  // before main looks at the mode.
  if (g_options.input.empty()) usage();
}

// Lives for about one second, less than the two seconds between creations, so these threads
// normally do not pile up.
void* endingThread(void*) {
  sleep(1);
  printf("thread ending: %d\n", static_cast<int>(pac_thread_id()));
  fflush(stdout);
  return nullptr;
}

// The thread test: a short-lived detached thread every 2 seconds, for ever.
[[noreturn]] void threadTest() {
  printf("main: %d\n", static_cast<int>(getpid()));
  for (;;) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) {
      fprintf(stderr, "ERROR: pthread_attr_init: errno = %d\n", rc);
      exit(1);
    }
    // Nobody joins these threads; being detached, they give back their resources when they end.
    if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) {
      fprintf(stderr, "ERROR: pthread_attr_setdetachedstate: errno = %d\n", rc);
      exit(1);
    }
    printf("Creating thread \n");
    fflush(stdout);
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, endingThread, nullptr)) {
      fprintf(stderr, "ERROR: pthread_crate: errno = %d\n", rc);
      exit(1);
    }
    pthread_attr_destroy(&attr);
    sleep(2);
  }
}

// Splits at runs of blanks, so an empty field in the middle cannot be written: later fields move
// up one place.
std::vector<std::string> fields(const char* line) {
  std::vector<std::string> out;
  for (const char* p = line; *p;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    out.emplace_back(start, static_cast<size_t>(p - start));
  }
  // Callers may index 0 to 5 without a check. "u p" gives u, p and four empty strings; a seventh
  // field is dropped.
  out.resize(6);
  return out;
}

// One thread's run over the whole input file; 0, or 1 when it cannot be read.
int performTests(int number) {
  printf("Thread num: %d   id: %x   has entered pactest_perform_tests\n", number, pac_thread_id());
  fflush(stdout);
  FILE* f = fopen(g_options.input.c_str(), "re");
  if (!f) {
    pac_msg(1, 39, g_options.input.c_str());
    printf("Couldn't find file: %s\n", g_options.input.c_str());
    return 1;
  }
  char line[kLineLength + 2];
  int count = 0;
  int debug = pac_get_debug_level();
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    ++count;
    // Comment lines are not counted, and each thread keeps its own count: with -t 4 -n 2 and at
    // least two usable lines, eight requests go out.
    if (g_options.tests > 0 && count > g_options.tests) break;
    if (g_options.ping) {
      // A ping uses nothing from the line, and skips the -s delay too.
      pacauth_ping_server();
      continue;
    }
    pac_sleep_ms(g_options.sleepMs);
    std::vector<std::string> f6 = fields(line);
    PacReply reply;
    // The result is not looked at, so a failed request does not stop the run. The reply is freed
    // in each round before the next one is declared.
    pacauth_send_to_pacd(debug, f6[0].c_str(), f6[1].c_str(), f6[2].c_str(), f6[3].c_str(), 0, f6[5].c_str(), &reply);
    pac_reply_free(&reply);
  }
  fclose(f);
  return 0;
}

// The pointer carries the thread's number itself, not an address, so the threads do not depend on
// the creating loop's variable.
void* testThread(void* arg) {
  performTests(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  parse(argc, argv);
  int started = 0;
  if (int rc = pac_winsock_start(&started)) {
    fprintf(stderr, "WSAStartup failed with error %d\n", rc);
    return -1;
  }
  // Does not return, so with -l neither the version nor the pool start below is reached.
  if (g_options.threadTest) threadTest();
  if (g_options.version) pacauth_tool_version();

  PacServerList list;
  if (pacauth_tool_start(g_options.debug.empty() ? nullptr : g_options.debug.c_str(), g_options.outputDir.c_str(),
                         &list) != 0) {
    return 1;
  }
  // Zero, which atoi also gives for text that is not a number, means a single run on the main
  // thread.
  if (g_options.threads > 0) {
    auto* threads = static_cast<pthread_t*>(calloc(static_cast<size_t>(g_options.threads), sizeof(pthread_t)));
    if (!threads) {
      printf("Could not calloc memory \n");
      return 1;
    }
    for (int i = 0; i < g_options.threads; ++i) {
      if (pthread_create(&threads[i], nullptr, testThread, reinterpret_cast<void*>(static_cast<intptr_t>(i))) != 0) {
        printf("Could not create thread\n");
        return 1;
      }
    }
    // Every thread is waited for before the list is handed to pacauth_tool_end, because their
    // requests go through the pool started above.
    for (int i = 0; i < g_options.threads; ++i) {
      if (int rc = pthread_join(threads[i], nullptr))
        printf("Thread %d has not joined   rc = %d: %s\n", i, rc, strerror(rc));
    }
    printf("Finished joining all threads \n\n");
    free(threads);
  } else {
    performTests(0);
  }
  pacauth_tool_end(&list);
  return 0;
}
