#pragma once

#include "cluster/rank_group.h"
#include "cluster/rank_messages.h"
#include "commit/synced_planes.h"
#include "writing/slab_output.h"

#include "itkImageRegion.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lamello {

// What the three ways lamello-mpi's ranks write a volume share of one
// rank's run: the volume's slabs, this rank's range of them, its handler's
// part writer, and the steps of the run. Every way makes the same
// collective calls on every rank, whatever failed before them.
struct RankWrite {
  const RankGroup& group;
  const std::vector<itk::ImageRegion<3>>& slabs;
  std::size_t first = 0; // this rank's slabs, first up to end
  std::size_t end = 0;
  PartWriter* part = nullptr;
  std::string staging; // the staging folder by its path from the root
  std::string folder;  // the staged files' folder, likewise
  std::size_t voxelBytes = 0;
  // The planes an earlier run wrote and synced; whether to write through
  // MPI-IO; the record of planes first up to end, but for their bytes.
  PlaneRanges written;
  bool mpiIo = false;
  std::function<PlanesRecord(std::uint64_t first, std::uint64_t end)> describe;
  // A step that keeps the run's first failure and is skipped after one; one
  // made whatever failed; whether the run has failed.
  std::function<void(const std::function<void()>&)> attempt;
  std::function<void(const std::function<void()>&)> always;
  std::function<bool()> failed;
  // Reads a region of whole planes and writes it through the handler; reads
  // it; writes voxels given; writes what comes before the first slab.
  std::function<void(const itk::ImageRegion<3>&)> writeSlab;
  std::function<const void*(const itk::ImageRegion<3>&)> readSlab;
  std::function<void(const itk::ImageRegion<3>&, const void*)> writeVoxels;
  std::function<void()> beginVolume;
  // The slabs this rank recorded as synced.
  std::uint64_t recorded = 0;
};

// The first plane of slab `k`; past the last slab, the volume's plane count.
std::uint64_t planeOf(const std::vector<itk::ImageRegion<3>>& slabs, std::size_t k);

// Each rank writes its planes at their offsets into the one staged file,
// syncing and recording each slab (but through MPI-IO), rank 0 the header
// with its first slab; slabs an earlier run recorded are not written again.
void writeAtOffsets(RankWrite& run);

// Each rank deflates the blocks of the one gzip member that begin in its
// planes into a file of its own, reading the planes around them that those
// blocks take in; then the parts are joined in rank order.
void writeDeflatedPart(RankWrite& run);

// Rank 0 writes every slab in order, as one process does; the others send
// theirs as they read them, or nothing once they failed.
void writeThroughLead(RankWrite& run);

} // namespace lamello
