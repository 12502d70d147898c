#pragma once

#include <stdexcept>
#include <string>

namespace lamello {

// The failures the mended handlers report, in the library's exceptions,
// each naming the file: "<file>" <why>.

// A slice that cannot be read as it is.
[[noreturn]] void refuseSlice(const std::string& fileName, const std::string& why);

// An output that could not be written whole.
[[noreturn]] void refuseOutput(const std::string& fileName, const std::string& why);

// A refusal of lamello's own that the report gives in one line:
// "lamello: <what>".
class OneLineRefusal : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Why a file could not be opened, for `error` (errno): its words, and the
// descriptor limit where the process ran out of descriptors.
std::string openFailure(int error);

// A slice that is no longer the file its header was read from, in one line.
[[noreturn]] void refuseChangedSlice(const std::string& fileName);

} // namespace lamello
