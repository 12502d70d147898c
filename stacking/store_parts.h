#pragma once

#include "commit/safe_output.h"
#include "common/slice_names.h"
#include "common/value_map.h"
#include "common/volume_type.h"
#include "stacking/slab_source.h"

#include <memory>
#include <string>

namespace lamello {

// A store written in parts, by processes that need not run at once nor on
// one machine: the tasks of a job array, or lamello-mpi's ranks. The parts
// share one staging folder beside the output; each writes the chunks of
// its planes into the staged store and its record beside it, and the run
// that finishes the store writes the chunk rows that parts share and
// commits it, once every part's record is there and its slices are
// unchanged. A part run again keeps each of its chunks that holds what it
// computes.

// What a later run must match to take over a store run's staging: the
// output, the type, the map, the store's layout and the slices by name (a
// digest). The chunks it kept are each checked against what the later run
// computes.
std::string storeRecord(const SliceNames& fileNames, const std::string& outputName,
                        const VolumeType& type, const ValueMap& map);

// The staging folder of a store run in `count` parts, taken over where a
// part of the same run made it, made otherwise; with `count` 0, the
// finishing run's, taken over alone. The plan of chunks and levels that
// its first part chose becomes the run's store layout, so that parts on
// machines of other thread counts cut the same chunks.
class PartsStaging {
public:
  PartsStaging(const SliceNames& fileNames, const std::string& outputName, const VolumeType& type,
               const ValueMap& map, SlabSource& source, unsigned count);
  // The folder by its path from the root, with a slash, for every process.
  const std::string& folder() const { return folder_; }
  unsigned count() const { return count_; }
  // The plan, for the processes that did not take the folder.
  const std::string& plan() const { return plan_; }
  SafeOutput& output() { return *output_; }

private:
  std::unique_ptr<SafeOutput> output_;
  std::string folder_;
  std::string plan_;
  unsigned count_ = 0;
};

// Makes `plan`, a PartsStaging's, the run's store layout.
void usePartsPlan(const std::string& plan);

// Writes part `index` of `count` from `source` into the staged store
// `stagedName` of the staging folder `folder`, and its record.
struct PartWritten {
  unsigned partsWritten = 0; // whose records are there, this one's with them
  std::uint64_t planes = 0;
  std::uint64_t chunksKept = 0;
  std::uint64_t chunks = 0;
};
PartWritten writeStorePart(SlabSource& source, const SliceNames& fileNames,
                           const std::string& stagedName, const std::string& folder, unsigned index,
                           unsigned count);

// Finishes the staged store once every part's record is there, its slices
// unchanged since; refuses in one line otherwise.
void finishStoreParts(SlabSource& source, const SliceNames& fileNames,
                      const std::string& stagedName, const std::string& outputName,
                      const std::string& folder, unsigned count);

// A store run's part, or its finishing, in one process, as the run's store
// layout says.
void stackStorePart(const SliceNames& fileNames, const std::string& outputName,
                    const VolumeType& type, const ValueMap& map);

} // namespace lamello
