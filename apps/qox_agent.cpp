/*
 * Hands the command line to qox::main and returns its status.
 */
#include "agent/main.hpp"

int main(int argc, char** argv) { return qox::main(argc, argv); }
