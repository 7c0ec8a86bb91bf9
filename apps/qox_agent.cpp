#include "agent/command_line.hpp"

int main(int argc, char** argv) { return qox::run_command_line(argc, argv); }
