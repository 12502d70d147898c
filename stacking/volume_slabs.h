#pragma once

#include "common/value_map.h"
#include "common/volume_type.h"

#include "itkImageRegion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lamello {

// How a volume is cut into slabs of whole planes, and what a run reads
// before the slabs.

// Slabs of about 24 MiB, `voxelBytes` held per voxel of a slab: a slab,
// room for a writer's copy of it and the libraries' own 32 MiB stay under
// 96 MiB.
unsigned slabCount(const itk::ImageRegion<3>& volume, std::uint64_t voxelBytes);

// `count` slabs of `volume`, in order, as even as whole planes allow.
std::vector<itk::ImageRegion<3>> slabsOf(const itk::ImageRegion<3>& volume, unsigned count);

// The slabs ITK's writer asks for when it streams `volume` in `count`
// pieces: as many planes each, the last what is left. The reader reads
// ahead a slab of as many planes as the last.
std::vector<itk::ImageRegion<3>> slabsAsWritten(const itk::ImageRegion<3>& volume, unsigned count);

// The volume's component type: the one asked for, or the first slice's,
// which is refused where no volume type is it.
itk::IOComponentEnum volumeComponent(const VolumeType& type, const std::string& firstSlice);

} // namespace lamello
