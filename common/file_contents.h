#pragma once

#include <string>

namespace lamello {

// Appends what is left of the file open as `fd`, from its offset to its end,
// to `bytes`; false, with errno set, where a read fails.
bool readToEnd(int fd, std::string& bytes);

} // namespace lamello
