// Plug-in steps as the request road sees them: the step table
// (plugin_step_table.h: rows, mask bits and step codes), and the running of
// a step's classes, which every folder reaches through here.
#pragma once
#include "server/utils/engine_export.h"
#include "server/utils/plugin_step_table.h"

struct LTHD;

// Runs the classes of a step in configuration order; 200 when a plug-in
// handled the request, another status, or 0. The plug-in manager, which
// lies above the folders that run steps, installs the runner at start-up;
// without one no class runs (0).
int ApiStep_run(HTApiStep step, LTHD* lthd);
// ApiStep_run for a step named in any case; an unknown name runs nothing
// and gives 0.
HT_EXPORT int ApiClassExecute(const char* step, LTHD* lthd);

typedef int (*ApiStepRunnerFn)(HTApiStep step, LTHD* lthd);
void ApiStep_setRunner(ApiStepRunnerFn runner);
