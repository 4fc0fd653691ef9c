// Build step: writes the command table as JSON for the front end's check.
//   tw-command-table OUT_FILE

#include <fstream>
#include <iostream>

#include "shell/command_table.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tw-command-table OUT_FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << tw::shell::command_table_json() << "\n";
  return out ? 0 : 1;
}
