#pragma once

#include "writing/chunk_codec.h"

#include "itkCommonEnums.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lamello {

// The layout of the stores this run writes.
void useStoreLayout(const StoreLayout& layout);
const StoreLayout& storeLayout();

// The volume a store holds: sizes, spacing and origin x, y, z.
struct StoreVolume {
  std::array<std::uint64_t, 3> size{};
  std::array<double, 3> spacing{1, 1, 1};
  std::array<double, 3> origin{};
  itk::IOComponentEnum component = itk::IOComponentEnum::UCHAR;
  std::size_t voxelBytes = 1;
};

// One level of the pyramid: its sizes, voxel size and origin x, y, z, and
// whether its planes are the means of two planes of the level below.
struct StoreLevel {
  std::array<std::uint64_t, 3> size{};
  std::array<double, 3> scale{};
  std::array<double, 3> translation{};
  bool halvesPlanes = false;
};

// The levels and chunks a store of `volume` takes under the layout, and the
// memory its writer holds: a chunk's depth of planes and one plane more at
// every level, a chunk and its encoding on each thread, and the two slabs
// of the run. Level k + 1 is the mean of each 2 x 2 x 2 block of level k,
// or of each 2 x 2 block of a plane while its planes are at least twice as
// far apart as its pixels; by default levels are added until every side is
// at most a chunk's. Without chunks given, the chunk depth is halved until
// the writer fits the layout's memory; a store that does not fit even so is
// refused in one line that names what it takes.
struct StorePlan {
  std::array<std::uint64_t, 3> chunks{}; // x, y, z
  std::vector<StoreLevel> levels;
  std::uint64_t memory = 0;
};
StorePlan planStore(const StoreVolume& volume, const StoreLayout& layout, unsigned threads,
                    const std::string& outputName);

// Which part of a store a run writes: part `index` of `count`, from 1. Each
// part is a range of planes on the boundaries of chunks and of the blocks
// the levels average, so that no two parts write one chunk and every level
// of a part is made from its own planes; the planes of a chunk row that
// parts share go to `edges`, a folder, for the run that finishes the store
// (index 0) to write that row from.
struct StorePart {
  unsigned index = 1;
  unsigned count = 1;
  std::string edges;
};

// The part of the stores this run writes.
void useStorePart(const StorePart& part);
const StorePart& storePart();

// The planes of level 0, first and end, that part `index` of `count` holds.
// The parts are cut on the coarsest chunk rows that still give every part
// one, or on a chunk's depth where there are not so many.
std::array<std::uint64_t, 2> planesOfPart(const StorePlan& plan, unsigned index, unsigned count);

// Writes a store into the folder `folder` (which it creates), plane after
// plane as they come, every level as the planes below it pass: a chunk's
// depth of planes at a time, each chunk to a name of its own then renamed,
// so that a chunk that exists is whole. A store's metadata is written last,
// once every chunk is there: by finish() for a store of one part, by the
// run that finishes a store of many.
class ZarrStore {
public:
  ZarrStore(const std::string& folder, const StoreVolume& volume, const StorePlan& plan,
            const ChunkCompression& compression, const StorePart& part = {});
  ~ZarrStore();
  ZarrStore(const ZarrStore&) = delete;
  ZarrStore& operator=(const ZarrStore&) = delete;

  // The next `count` planes of the part's level 0.
  void addPlanes(const void* planes, std::uint64_t count);
  // Writes what the levels hold; every plane of the part must have been
  // added.
  void finish();
  // For the run that finishes a store of many parts, once each is written:
  // writes the chunk rows that parts share from their edge planes, then the
  // metadata.
  void finishParts();

  // Whether the folder was there, a stopped run's, and how many of its
  // chunks held what this run computed and were kept, of how many.
  bool resumed() const { return resumed_; }
  std::uint64_t chunksKept() const { return kept_; }
  std::uint64_t chunks() const { return total_; }

  struct Level;

private:
  void addPlane(std::size_t level, const void* plane);
  // Adds to the level above `level` the mean of its pending plane and
  // `plane`, or of one of them alone.
  void addReduced(std::size_t level, const void* pending, const void* plane);
  void writeChunkRow(std::size_t level, std::uint64_t row, std::uint64_t depth);
  int edgesOf(std::size_t level);
  void writeMetadata();

  int folderFd_ = -1;
  std::string folder_;
  StoreVolume volume_;
  StorePlan plan_;
  ChunkCompression compression_;
  StorePart part_;
  int edgesFd_ = -1;
  std::vector<std::unique_ptr<Level>> levels_;
  bool resumed_ = false;
  std::atomic<std::uint64_t> kept_{0};
  std::atomic<std::uint64_t> total_{0};
};

} // namespace lamello
