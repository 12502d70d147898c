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
  // Whether the unit is the slices' own, not the run's.
  bool slicesUnit = false;
};
void useVoxelSize(const VoxelSize& size);
const VoxelSize& voxelSize();

// What an ImageJ TIFF's description ("ImageJ=1.x", then key=value lines)
// says of its voxels: the step between its planes ("spacing=") and the
// unit of its calibration ("unit=", where it is one of those above);
// none for another description.
struct ImageJCalibration {
  std::optional<double> planeStep;
  SpatialUnit unit = SpatialUnit::none;
};
std::optional<ImageJCalibration> imageJCalibration(const std::string& description);

// The slices' own unit, where the run gives neither a spacing nor a unit:
// the volume's then.
void useSlicesUnit(SpatialUnit unit);

} // namespace lamello
