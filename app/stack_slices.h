#pragma once

#include <string>
#include <vector>

namespace lamello {

// Reads the slices, in list order, as the planes of one 8-bit volume and
// writes it to `outputName`, in the format that the name selects, through a
// safe output. Failures leave as exceptions.
void stackSlices(const std::vector<std::string>& fileNames, const std::string& outputName);

} // namespace lamello
