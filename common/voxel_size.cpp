#include "common/voxel_size.h"

namespace lamello {
namespace {

VoxelSize sizeInUse;

} // namespace

std::optional<SpatialUnit> spatialUnitNamed(const std::string& name) {
  for (const SpatialUnit unit :
       {SpatialUnit::nanometer, SpatialUnit::micrometer, SpatialUnit::millimeter}) {
    if (name == nameOf(unit)) {
      return unit;
    }
  }
  return std::nullopt;
}

const char* nameOf(SpatialUnit unit) {
  switch (unit) {
  case SpatialUnit::nanometer:
    return "nanometer";
  case SpatialUnit::micrometer:
    return "micrometer";
  case SpatialUnit::millimeter:
    return "millimeter";
  case SpatialUnit::none:
    break;
  }
  return "";
}

void useVoxelSize(const VoxelSize& size) {
  sizeInUse = size;
}

const VoxelSize& voxelSize() {
  return sizeInUse;
}

} // namespace lamello
