#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/lumect/program.h"

int main(int argc, char** argv) {
  int status = lumect::cli::Main(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  // Agent tasks that a cancelled run left behind may still be winding down; ending here skips
  // the static destructors they could still be using.
  std::_Exit(status);
}
