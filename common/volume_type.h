#pragma once

#include "itkCommonEnums.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lamello {

// The pixel type of the volume: one component type, or the first slice's;
// `stored`: the first slice's as stored, DICOM's rescale not applied.
struct VolumeType {
  bool native = false;
  itk::IOComponentEnum component = itk::IOComponentEnum::UCHAR;
  bool stored = false;
};

// For a run of stored values: DICOM slices keep them, and the rescale the
// first slice gives them (slope, intercept) is the volume's, which its
// header holds where it can. Every slice must have the first one's.
struct StoredRescale {
  double slope = 1;
  double intercept = 0;
};
// Each volume begins with a call, which forgets the last one's rescale.
void keepStoredValues(bool keep);
bool keepsStoredValues();
// Records a slice's rescale; the first one's where it differs from it.
std::optional<StoredRescale> noteStoredRescale(const StoredRescale& rescale);
// The first slice's, where it is not the identity.
std::optional<StoredRescale> storedRescale();
// In place of the stored values of a series whose rescale varies: float32,
// each slice's own rescale applied.
VolumeType eachSliceRescaled();

// The component types a volume can have: unsigned and signed 8, 16 and 32
// bits, then 32- and 64-bit floating point.
extern const itk::IOComponentEnum volumeComponents[8];

// The same, by the names the options give them: "uint8", "int16",
// "float32" and so on.
std::optional<itk::IOComponentEnum> componentNamed(const std::string& name);
// The name of a component type a volume can have; none for the others.
std::optional<std::string> nameOfComponent(itk::IOComponentEnum component);

// Calls `visit` with a value of the C++ type of a component type a volume
// can have, and returns true; false for the others.
template <typename Visit> bool visitVolumeComponent(itk::IOComponentEnum component, Visit&& visit) {
  using Type = itk::IOComponentEnum;
  switch (component) {
  case Type::UCHAR:
    visit(std::uint8_t{});
    return true;
  case Type::CHAR:
    visit(std::int8_t{});
    return true;
  case Type::USHORT:
    visit(std::uint16_t{});
    return true;
  case Type::SHORT:
    visit(std::int16_t{});
    return true;
  case Type::UINT:
    visit(std::uint32_t{});
    return true;
  case Type::INT:
    visit(std::int32_t{});
    return true;
  case Type::FLOAT:
    visit(float{});
    return true;
  case Type::DOUBLE:
    visit(double{});
    return true;
  default:
    return false;
  }
}

} // namespace lamello
