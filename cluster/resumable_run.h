#pragma once

#include "commit/synced_planes.h"
#include "common/slice_names.h"
#include "common/value_map.h"

#include "itkCommonEnums.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lamello {

// What a later run must match to take over this one's staging folder: the
// output, the volume's type and map, and the slices by name. Which slices
// changed since is for each record of synced planes to tell.
std::string runRecord(const SliceNames& fileNames, const std::string& outputName,
                      itk::IOComponentEnum component, const ValueMap& map);

// The record of planes `first` up to `end` of a volume of `planes` planes
// stacked from `fileNames`: the slices they hold, and the check of those
// slices' identities as they are now, so that a slice changed since is
// never taken as read.
PlanesRecord planesRecord(const SliceNames& fileNames, std::uint64_t planes, std::uint64_t first,
                          std::uint64_t end);

// Whether the planes of `record` still hold the slices it recorded.
bool holdsTheSameSlices(const PlanesRecord& record, const SliceNames& fileNames,
                        std::uint64_t planes);

} // namespace lamello
