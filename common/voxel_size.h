#pragma once

#include <array>
#include <optional>
#include <string>

namespace lamello {

// The unit of the volume's spacing, where the run names one.
enum class SpatialUnit { none, nanometer, micrometer, millimeter };

// The unit of an option's value ("nanometer", "micrometer", "millimeter");
// none for another.
std::optional<SpatialUnit> spatialUnitNamed(const std::string& name);
// Its name, as OME-NGFF (UDUNITS) spells it; empty for none.
const char* nameOf(SpatialUnit unit);

// The spacing and unit a run gives the volume, in place of the slices'
// (x, y, z), for the whole run.
struct VoxelSize {
  std::optional<std::array<double, 3>> spacing;
  SpatialUnit unit = SpatialUnit::none;
};
void useVoxelSize(const VoxelSize& size);
const VoxelSize& voxelSize();

} // namespace lamello
