#pragma once

#include "app/options.h"
#include "common/slice_names.h"
#include "stacking/stack_slices.h"

#include <optional>
#include <string>
#include <vector>

namespace lamello {

// What a run stacks, once its command line is checked and its slices listed:
// one output, or with --series=each one for each series.
struct Stacking {
  Options options;
  std::vector<SeriesOutput> outputs;
};

// Parses and checks the command line and lists the slice names; none where
// the run ends there (help, version, the usage text), `status` telling how.
// `onRanks`: whether this program is lamello-mpi, which takes --resume and
// --mpi-io. Failures leave as exceptions.
std::optional<Stacking> prepareStacking(int argc, char* argv[], int& status, bool onRanks);

// The same run in a process that did not prepare it: the options of the
// same command line, applied, with the slice names the preparing one made,
// and the type it chose for stored values whose rescale varies.
Stacking followStacking(int argc, char* argv[], const SliceNames& fileNames,
                        bool eachSliceRescaled);

// Checks the command line, lists the slice names and stacks the slices into
// the output volume. Returns the exit status of a run that ends normally;
// failures leave as exceptions.
int runCommandLine(int argc, char* argv[]);

} // namespace lamello
