#pragma once
// The command line `qox-agent`. Only the program's entry (apps/qox_agent.cpp) includes this: the
// work the command line hands off lives in the node core (device_listing, task_run, runner).

namespace qox {

// Runs the command line `qox-agent` with the program's arguments: a check, a print or a replay,
// or the node until it stops. Returns the process's exit status (0, 1 or 2).
int run_command_line(int argc, char** argv);

}  // namespace qox
