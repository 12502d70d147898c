#pragma once

#include "common/slice_names.h"
#include "common/value_map.h"
#include "common/volume_type.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lamello {

// Refuses, as the run would once its slices are read, a plane count that
// the output's header cannot hold, which the number of slices alone decides.
void checkPlaneCount(const std::string& outputName, std::uint64_t planes);

// Reads the slices, in list order, as the planes of one volume of `type`,
// their values converted by `map`, and writes it to `outputName`, in the
// format that the name selects, through a safe output. Failures leave as
// exceptions. An output whose handler resumes is a resumable run: a stop
// leaves what it staged, and with `resume` a run of the same record takes
// over what a stopped one left.
void stackSlices(const SliceNames& fileNames, const std::string& outputName, const VolumeType& type,
                 const ValueMap& map, bool resume);

// One volume of those a run writes, and its type.
struct SeriesOutput {
  SliceNames fileNames;
  std::string outputName;
  VolumeType type;
};

// Stacks each of `outputs` as stackSlices would, into names that fall in one
// folder, and commits them together: every output is put in place or none.
// An output name that leads to anything but a regular file (or a store) is
// refused before any slice is read.
void stackEachSeries(const std::vector<SeriesOutput>& outputs, const ValueMap& map);

} // namespace lamello
