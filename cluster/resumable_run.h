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

} // namespace lamello
