#pragma once
// The command line `qox-agent`, the device listing, and the task half's pick_device / run_task.
namespace qox {
int main(int argc, char** argv);
}
