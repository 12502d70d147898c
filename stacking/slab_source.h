#pragma once

#include "common/slice_names.h"
#include "common/value_map.h"
#include "reading/series_record.h"

#include "itkCommonEnums.h"
#include "itkImageBase.h"
#include "itkPoint.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lamello {

// The volume a run writes, slab by slab as its slices are read and their
// values mapped. Its component type is a value here; only the reader and
// the value map below it are compiled for each type.
class SlabSource {
public:
  // A source of `component` voxels; `readsAPart`: a rank's, which reads the
  // headers of its own slices alone and reads no slab ahead.
  static std::unique_ptr<SlabSource> make(itk::IOComponentEnum component,
                                          const SliceNames& fileNames, const ValueMap& map,
                                          bool readsAPart);
  virtual ~SlabSource() = default;

  itk::IOComponentEnum component() const { return component_; }
  // Bytes a voxel takes in the volume, and what a slab holds per voxel
  // while it is written (and the next is read, by one process).
  std::size_t voxelBytes() const { return voxelBytes_; }
  std::uint64_t bytesHeldPerVoxel() const;
  // Whether values are mapped, the map then read as double first.
  bool mapped() const { return map_.kind != ValueMap::Kind::cast; }
  const ValueMap& map() const { return map_; }
  // The map the slabs are read with, once the minmax window is known.
  virtual void useMap(const ValueMap& map) = 0;

  // The volume's size and geometry, read from the headers it takes.
  virtual const itk::ImageBase<3>& volume() = 0;
  // The voxels of the whole planes `slab`, until the next read.
  virtual const void* read(const itk::ImageRegion<3>& slab) = 0;
  // Starts reading `slab`, the one to be read next, on a worker.
  virtual void readAhead(const itk::ImageRegion<3>& slab) = 0;
  // The window of the lowest and highest value in `slabs`: see windowOf.
  virtual ValueMap windowOf(const std::vector<itk::ImageRegion<3>>& slabs) = 0;

  // The reader's record: the slice the last failure came from, the values
  // and positions of the slices read, and the warnings of a whole volume
  // that several processes read, given the record of every part.
  virtual std::optional<std::size_t> failedSlice() const = 0;
  virtual const SeriesRecord& record() const = 0;
  virtual void endWarnings(const SeriesRecord& whole) = 0;

protected:
  SlabSource(itk::IOComponentEnum component, std::size_t voxelBytes, const ValueMap& map,
             bool readsAPart)
      : component_(component), voxelBytes_(voxelBytes), map_(map), readsAPart_(readsAPart) {}

  itk::IOComponentEnum component_;
  std::size_t voxelBytes_;
  ValueMap map_;
  bool readsAPart_;
};

} // namespace lamello
