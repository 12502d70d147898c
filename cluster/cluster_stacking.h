#pragma once

#include "cluster/rank_group.h"
#include "common/slice_names.h"
#include "common/value_map.h"
#include "common/volume_type.h"

#include <string>
#include <vector>

namespace lamello {

// Stacks the slices on every rank of `group`: each rank reads a contiguous
// range of the volume's slabs on its own threads and writes them at their
// offsets into the one staged data file; rank 0 makes the staging folder,
// writes the header with its first slab, and, once every rank has written
// and synced its part and none failed, commits. The first failure in list
// order, on whichever rank, is printed by rank 0 in the words a one-process
// run prints. Every slab written is synced and recorded in the staging
// folder, which a stop or a crash leaves to the next run: with `resume`,
// a run of the same command and slices goes on from those slabs. With
// `mpiIo` the planes at offsets go through MPI-IO, and are not recorded.
// With one rank, an output of another kind is written as lamello writes it.
// Returns the exit status, the same on every rank.
int stackSlicesOnRanks(const RankGroup& group, const SliceNames& fileNames,
                       const std::string& outputName, const VolumeType& type, const ValueMap& map,
                       bool resume, bool mpiIo);

} // namespace lamello
