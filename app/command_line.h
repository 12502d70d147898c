#pragma once

namespace lamello {

// Checks the command line, lists the slice names and stacks the slices into
// the output volume. Returns the exit status of a run that ends normally;
// failures leave as exceptions.
int runCommandLine(int argc, char* argv[]);

} // namespace lamello
