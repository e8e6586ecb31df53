// The patch client's entry point: keeps the argument list for the run, which
// hands it on at restart and launch, and returns the run's exit code.
#include "app/command_line.h"
#include "app/trelvaner.h"

int main(int argc, char** argv) {
  Trelvan::setProcessArguments(argc, argv);
  return Trelvan::runTrelvan();
}
