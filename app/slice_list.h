#pragma once

#include "common/slice_names.h"

#include <string>

namespace lamello {

// The slice names that `list` holds, one per line, in order; "-" reads
// them from standard input. Throws std::invalid_argument, in one line, for
// a list that cannot be read, names nothing, or has an empty line or a NUL.
SliceNames readSliceList(const std::string& list);

} // namespace lamello
