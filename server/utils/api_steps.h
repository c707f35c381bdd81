// Plug-in steps as the request road sees them: the step mask bits, and the
// running of a step's classes, which every folder reaches through here.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;

// API step mask bits.
enum HTApiStepBit {
  HT_API_SERVERINIT = 1u << 0,
  HT_API_MIDNIGHT = 1u << 1,
  HT_API_PREEXIT = 1u << 2,
  HT_API_AUTHENTICATION = 1u << 3,
  HT_API_NAMETRANS = 1u << 4,
  HT_API_AUTHORIZATION = 1u << 5,
  HT_API_OBJECTTYPE = 1u << 6,
  HT_API_POSTAUTH = 1u << 7,
  HT_API_SERVICE = 1u << 8,
  HT_API_ERROR = 1u << 9,
  HT_API_LOG = 1u << 10,
  HT_API_DATAFILTER = 1u << 11,
  HT_API_TRANSMOGRIFIER = 1u << 12,
  HT_API_POSTEXIT = 1u << 13,
  HT_API_SERVERTERM = 1u << 14,
  HT_API_PICSDBLOOKUP = 1u << 15,
  HT_API_THROTTLECHECK = 1u << 16,
  HT_API_DETERMINETHROTTLING = 1u << 17,
  HT_API_PICSRULELOOKUP = 1u << 18,
  HT_API_GCADVISOR = 1u << 19,
  HT_API_PROXYADVISOR = 1u << 20,
  // An Enable line names a plug-in function: the classes of the method have
  // no step of their own, and the mask must still show that plug-ins are
  // configured (the plug-in API library and the modules load only then).
  HT_API_ENABLE = 1u << 21,
};

// Runs every class of a step; 200 when a plug-in handled the request,
// another status, or 0. The plug-in manager, which lies above the folders
// that run steps, installs the runner at start-up; without one no class
// runs (0).
HT_EXPORT int ApiClassExecute(const char* step, LTHD* lthd);
typedef int (*ApiStepRunnerFn)(const char* step, LTHD* lthd);
void ApiClassExecute_setRunner(ApiStepRunnerFn runner);
