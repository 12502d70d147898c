/*
 * Holds the voxel size of the run and reads units and plane steps from text. useVoxelSize replaces
 * the whole state, so useSlicesUnit, which fills in a missing unit, has to come after it. No lock
 * guards sizeInUse: set it before other threads read it.
 */
#include "common/voxel_size.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace lamello {
namespace {

VoxelSize sizeInUse;

} // namespace

std::optional<SpatialUnit> spatialUnitNamed(const std::string& name) {
  for (const SpatialUnit unit :
       {SpatialUnit::nanometer, SpatialUnit::micrometer, SpatialUnit::millimeter}) {
    // The unit none is left out of the list, so an empty name gives nullopt, not a match with its
    // empty name.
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

std::optional<ImageJCalibration> imageJCalibration(const std::string& description) {
  if (description.rfind("ImageJ=", 0) != 0) {
    return std::nullopt;
  }
  ImageJCalibration calibration;
  std::istringstream lines(description);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    // Without an equals sign the whole line becomes the key and the value is empty; with several,
    // the first one splits.
    const std::string key = line.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    if (key == "spacing") {
      char* end = nullptr;
      const double step = std::strtod(value.c_str(), &end);
      // The whole value must be one finite, positive number: "0.5" is taken, while "0.5 um", "-1",
      // "inf" and an empty value leave the step as it was.
      if (end != value.c_str() && *end == '\0' && std::isfinite(step) && step > 0) {
        calibration.planeStep = step;
      }
    } else if (key == "unit") {
      // ImageJ writes micron, or the micro sign as UTF-8 or escaped.
      if (value == "micron" || value == "um" || value == "\\u00B5m" || value == "\xc2\xb5m" ||
          value == "microns" || value == "micrometer") {
        calibration.unit = SpatialUnit::micrometer;
      } else if (value == "mm" || value == "millimeter") {
        calibration.unit = SpatialUnit::millimeter;
      } else if (value == "nm" || value == "nanometer") {
        calibration.unit = SpatialUnit::nanometer;
      }
    }
  }
  return calibration;
}

void useSlicesUnit(SpatialUnit unit) {
  // Once a unit is set this no longer holds, so the first slice with a unit decides and later ones
  // change nothing; passing none leaves the choice open.
  if (!sizeInUse.spacing && sizeInUse.unit == SpatialUnit::none) {
    sizeInUse.unit = unit;
    sizeInUse.slicesUnit = unit != SpatialUnit::none;
  }
}

} // namespace lamello
