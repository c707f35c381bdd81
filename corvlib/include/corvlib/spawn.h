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

CORV_END_DECLS
