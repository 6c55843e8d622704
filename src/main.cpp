/*
 * Passes the process's arguments unchanged to CommandLine::main and exits with whatever status it
 * returns.
 */
#include "command_line.h"

int main(int argc, char** argv) {
  return pevra::CommandLine::main(argc, argv);
}
