#pragma once

#include <cstddef>
#include <string>

namespace lamello {

bool endsWith(const std::string& text, const std::string& end);

// `text` in lower case, byte by byte (suffixes are ASCII).
std::string lowerCase(std::string text);

// `name` with its last `suffixLength` characters replaced by `suffix`.
std::string withSuffix(const std::string& name, std::size_t suffixLength,
                       const std::string& suffix);

} // namespace lamello
