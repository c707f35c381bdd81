/*
 * Prepares posix_spawn attributes and file actions so that a child starts with no signals blocked,
 * stdin on /dev/null and descriptors from 3 up closed.
 */
#include "corvlib/spawn.h"

#include <fcntl.h>
#include <signal.h>

void HTSpawn_initAttributes(posix_spawnattr_t* attr, short flags) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  // The mask and default set take effect only with their flags on, so both join the caller's
  // flags.
  posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void HTSpawn_initQuietActions(posix_spawn_file_actions_t* actions) {
  posix_spawn_file_actions_init(actions);
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

void HTSpawn_initOutputActions(posix_spawn_file_actions_t* actions, int output) {
  posix_spawn_file_actions_init(actions);
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  // Actions run in the order added: output must be copied to 1 before the close from 3 up can take
  // it.
  posix_spawn_file_actions_adddup2(actions, output, 1);
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}
