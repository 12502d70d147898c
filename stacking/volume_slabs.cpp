/*
 * Cuts a volume along its third axis into slabs of whole planes, and finds the component type to
 * write. slabCount turns a memory budget into a number of slabs; slabsOf and slabsAsWritten turn
 * such a number into regions, counted from the volume's own first plane.
 */
#include "stacking/volume_slabs.h"

#include "common/refusals.h"
#include "registry/handler_lookup.h"

#include "itkImageFileReader.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lamello {
namespace {

constexpr std::uint64_t slabBytes = 24 * 1024 * 1024;

} // namespace

unsigned slabCount(const itk::ImageRegion<3>& volume, std::uint64_t voxelBytes) {
  const std::uint64_t planeBytes =
      std::uint64_t{volume.GetSize(0)} * volume.GetSize(1) * voxelBytes;
  const std::uint64_t planes = volume.GetSize(2);
  // At least one plane a slab, even when a plane alone exceeds the budget. Planes of 1 MiB go 24
  // to a slab, so 100 of them make (100 + 23) / 24 = 5 slabs.
  const std::uint64_t perSlab =
      std::max<std::uint64_t>(1, slabBytes / std::max<std::uint64_t>(1, planeBytes));
  return static_cast<unsigned>((planes + perSlab - 1) / perSlab);
}

std::vector<itk::ImageRegion<3>> slabsOf(const itk::ImageRegion<3>& volume, unsigned count) {
  std::vector<itk::ImageRegion<3>> slabs;
  const auto planes = volume.GetSize(2);
  for (unsigned k = 0; k < count; ++k) {
    itk::ImageRegion<3> slab = volume;
    // Multiplying before dividing spreads the remainder: 10 planes in 4 slabs start at 0, 2, 5 and
    // 7 and hold 2, 3, 2 and 3.
    const auto start = planes * k / count;
    slab.SetIndex(2, volume.GetIndex(2) + static_cast<itk::IndexValueType>(start));
    slab.SetSize(2, planes * (k + 1) / count - start);
    slabs.push_back(slab);
  }
  return slabs;
}

std::vector<itk::ImageRegion<3>> slabsAsWritten(const itk::ImageRegion<3>& volume, unsigned count) {
  std::vector<itk::ImageRegion<3>> slabs;
  const auto planes = volume.GetSize(2);
  // Rounded up, so there may be fewer slabs than `count`: 10 planes in 4 give 3, 3, 3 and 1, but
  // in 6 give five of 2. A count of 0 is taken as 1.
  const auto perSlab = (planes + std::max(1u, count) - 1) / std::max(1u, count);
  for (itk::SizeValueType start = 0; start < planes; start += perSlab) {
    itk::ImageRegion<3> slab = volume;
    slab.SetIndex(2, volume.GetIndex(2) + static_cast<itk::IndexValueType>(start));
    slab.SetSize(2, std::min(perSlab, planes - start));
    slabs.push_back(slab);
  }
  return slabs;
}

itk::IOComponentEnum volumeComponent(const VolumeType& type, const std::string& firstSlice) {
  if (!type.native) {
    return type.component;
  }
  const auto reader = itk::ImageFileReader<itk::Image<std::uint8_t, 3>>::New();
  reader->SetFileName(firstSlice);
  if (const auto io = handlerForReading(firstSlice)) {
    reader->SetImageIO(io);
  }
  // Reads the header and no voxels, so the reader's own uint8 type does not matter.
  reader->UpdateOutputInformation();
  const itk::IOComponentEnum component = reader->GetImageIO()->GetComponentType();
  if (!nameOfComponent(component)) {
    throw OneLineRefusal("the first slice, " + firstSlice + ", holds " +
                         itk::ImageIOBase::GetComponentTypeAsString(component) +
                         " values, which no volume type holds; --type chooses one");
  }
  return component;
}

} // namespace lamello
