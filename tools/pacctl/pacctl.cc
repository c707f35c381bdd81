// pacctl: asks the pac daemon of paccp.conf to reload its configuration
// (-r) or to report the statistics of its credential cache (-s c) or its
// policy cache (-s p). The exchanged messages are printed (at the default
// debug level 5). The status is 0 when the daemon answered with a general
// status of 1, else 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace {

[[noreturn]] void usage(const char* program) {
  fprintf(stderr, "\nUsage:\n\n\t%s  -r | -s [c p]\n\n", program);
  fputs("\tWhere: \n\n", stderr);
  fputs("\t\t-r \t\t- reconfig pacd server\n", stderr);
  fputs("\t\t-s [args] \t- gather stats  args:  c=cred cache  p=policy cache\n", stderr);
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0] ? argv[0] : "pacctl";
  bool reconfigure = false, version = false;
  int cache = 0;
  std::string debug = "5";
  if (argc < 2) usage(program);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if ((arg[0] != '-' && arg[0] != '/') || !arg[1]) usage(program);
    auto value = [&]() -> const char* { return arg[2] ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr); };
    switch (arg[1]) {
      case 'r': reconfigure = true; break;
      case 'v': version = true; break;
      case 's': {
        const char* v = value();
        if (v && strcmp(v, "c") == 0) {
          cache = 1;
        } else if (v && strcmp(v, "p") == 0) {
          cache = 2;
        } else {
          usage(program);
        }
        break;
      }
      case 'd': {
        const char* v = value();
        if (!v) usage(program);
        debug = v;
        break;
      }
      default: usage(program);
    }
  }
  if (!reconfigure && !cache) usage(program);
  int started = 0;
  if (int rc = pac_winsock_start(&started)) {
    fprintf(stderr, "WSAStartup failed with error %d\n", rc);
    return -1;
  }
  if (version) pacauth_tool_version();

  PacServerList list;
  if (pacauth_tool_start(debug.c_str(), ".", &list) != 0) return 1;
  PacAuthSocBind* slot = nullptr;
  int status = 1;
  if (pacauth_connect_to_pacd(&list, &slot) == 0) {
    PacReply reply;
    // With both -r and -s the statistics are asked for.
    int rc = cache ? pacauth_request_statistics(slot, cache, &reply) : pacauth_request_reconfigure(slot, &reply);
    if (rc == 0 && reply.generalStatus == kPacGranted) status = 0;
    pac_reply_free(&reply);
    pacauth_release_slot(slot);
  }
  pacauth_tool_end(&list);
  return status;
}
