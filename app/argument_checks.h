#pragma once

#include "common/slice_names.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lamello {

// Throws std::invalid_argument unless the pattern is literal text, "%%" and at
// most one integer conversion: the name generator hands it to printf with a
// single integer argument.
void checkPattern(const char* pattern);

// Reads a slice number the way atoi does (leading blanks, optional sign,
// digits up to the first other character, none at all meaning 0), but throws
// std::invalid_argument for a negative number or one beyond 32 bits instead
// of wrapping. `argumentName` names the argument in the message.
std::uint32_t sliceNumber(const char* argumentName, const char* text);

// Throws std::invalid_argument when a slice-number argument that is not a
// number alone names an existing file: the shell expanded an unquoted
// pattern, and the output would be one of the user's slices.
void checkNotAFileName(const char* argumentName, const char* text);

// Throws std::invalid_argument when the output is the same file as one of
// the slices (by device and inode, links followed): writing it would
// replace the slice.
void checkOutputIsNoSlice(const SliceNames& fileNames, const std::string& outputName);

} // namespace lamello
