// Starting child programs: the spawn attributes and file actions every
// program of the system gives a child it starts.
#pragma once

#include <spawn.h>

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// Readies spawn attributes for a child: every signal at its default
// disposition and an empty signal mask (the engine ignores SIGPIPE and
// blocks signals on some threads; a child must inherit neither), with the
// further spawn flags given.
CORV_API void HTSpawn_initAttributes(posix_spawnattr_t* attr, short flags);
// Readies file actions for a child that reads nothing and keeps only its
// standard output and error: standard input from /dev/null, every
// descriptor from 3 up closed.
CORV_API void HTSpawn_initQuietActions(posix_spawn_file_actions_t* actions);
// The same for a child whose standard output goes to the descriptor (the
// write end of a pipe the parent reads): standard input from /dev/null,
// standard output from the descriptor, every descriptor from 3 up closed.
CORV_API void HTSpawn_initOutputActions(posix_spawn_file_actions_t* actions, int output);

CORV_END_DECLS
