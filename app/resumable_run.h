#pragma once

#include "common/value_map.h"

#include "itkCommonEnums.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lamello {

// What a later run must match to go on from this one's planes: the output,
// the volume's type and map, and every slice by its name and identity, so
// that a slice changed since is never taken as read.
std::string runRecord(const std::vector<std::string>& fileNames, const std::string& outputName,
                      itk::IOComponentEnum component, const ValueMap& map);

// What the regular files in `folder` hold together.
std::uint64_t stagedBytes(const std::string& folder);

} // namespace lamello
