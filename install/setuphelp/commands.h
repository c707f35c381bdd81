// Running the commands the installer exports start: a child with default
// signal dispositions, an empty signal mask, standard input from /dev/null
// and no descriptor above 2, waited for.
#pragma once
#include <string>
#include <vector>

namespace setuphelp {

// Runs the program (looked up on PATH when it holds no '/') with the
// arguments (argv[0] is the program) and waits for it: its exit status, or
// -1 when it could not be started or did not exit normally.
int runProgram(const std::vector<std::string>& argv);

}  // namespace setuphelp
