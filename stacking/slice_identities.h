#pragma once

#include "commit/synced_planes.h"
#include "common/slice_names.h"

#include <cstdint>

namespace lamello {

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
