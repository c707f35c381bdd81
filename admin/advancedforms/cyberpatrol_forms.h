// The content-filter form CYBERPATROL: the filter's switch, two daily
// active periods, the active weekdays, the list kind with its category
// mask, the additional and exception URL lists, and the regeneration of the
// filter's lists by the list generator (cplistgen in the installation's
// "bin" folder), whose output the page shows.
//
// The generator runs after the configuration files are written, so that it
// reads the settings of this post; the processor only notes the request and
// the page builder, which runs after the write, starts it unless the post
// was refused or the write failed, and prints its output above the status
// block.
#pragma once

#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

// The processor and page builder, FormPost_CYBERPATROL and
// FormPage_CYBERPATROL, are declared with the other forms' in adv_forms.h.
#include "admin/advancedforms/adv_forms.h"

// The whole text a child wrote into the pipe, read to its end; none when
// nothing was read.
std::optional<std::string> AdvReadCommandOutput(FILE* pipe);

// What a run of the list generator gave.
struct AdvCommandResult {
  bool started = false;  // the program could be started
  int exitCode = -1;     // its exit code (-1 when it did not exit normally)
  std::optional<std::string> output;
  std::string reason;  // why it could not be started
};
// Runs the program with the arguments (argument vector, no shell), its
// standard input from /dev/null, and reads its standard output.
AdvCommandResult AdvRunCommand(const std::vector<std::string>& argv);
// The path of the list generator below the installation directory.
std::string AdvListGeneratorPath(void);
