// What the pac tools share: their pool on the daemons of paccp.conf.
#include <stdio.h>

#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/pac/pac_conf.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"
#include "plugins/pacauth/pac/pac_timings.h"

namespace {

const char kClientConfig[] = "paccp.conf";
constexpr int kToolTimeout = 8;

}  // namespace

extern "C" {

int pacauth_tool_start(const char* level, const char* log_dir, PacServerList* list) {
  pac_msg_init(level, log_dir, "Client", 0);
  if (pacauth_read_server_list(list, kClientConfig) != 0) {
    pac_msg(1, 41, kClientConfig);
    return 1;
  }
  // The pool's threads are joined at the end, before the list goes away.
  if (pacauth_pool_start(list, kToolTimeout) != 0) return 1;
  pac_sleep_ms(pac_timings().poolSettleMs);
  return 0;
}

void pacauth_tool_end(PacServerList* list) {
  pacauth_pool_stop();
  pacauth_close_all_sessions(list);
  pacauth_free_server_list(list);
}

void pacauth_tool_version(void) {
  fprintf(stderr, "\n%s  Version: %02d.%02d%c\n\n", "Pac 10/08/2001", kPacMajor, kPacMinor, kPacVersionLetter);
}

}  // extern "C"
