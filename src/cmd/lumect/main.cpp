#include <cstdio>
#include <iostream>

#include "cmd/lumect/program.h"

int main(int argc, char** argv) {
  // Main has stopped and joined every thread of the program by now, so the static destructors
  // run with nothing left that could still use them.
  int status = lumect::cli::Main(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  return status;
}
