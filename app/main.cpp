#include "failure_report.h"
#include "fatal_backstops.h"
#include "stack_slices.h"

#include <exception>

int main(int argc, char* argv[]) {
  lamello::installFatalBackstops();
  try {
    return lamello::stackSlices(argc, argv);
  } catch (...) {
    return lamello::reportFailure(std::current_exception());
  }
}
