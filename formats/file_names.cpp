/*
 * Tests and swaps name endings; withSuffix needs a name of at least suffixLength characters, since
 * a shorter one wraps the subtraction.
 */
#include "file_names.h"

namespace lamello {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string withSuffix(const std::string& name, std::size_t suffixLength,
                       const std::string& suffix) {
  return name.substr(0, name.size() - suffixLength) + suffix;
}

} // namespace lamello
