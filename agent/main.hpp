#pragma once
// The command line `qox-agent`. Only the program's entry (apps/qox_agent.cpp) includes this: the
// work the command line hands off lives in the node core (device_listing, task_run, runner).

namespace qox {

// The command line; returns the process's exit status (0, 1 or 2).
int main(int argc, char** argv);

}  // namespace qox
