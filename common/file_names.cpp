/*
 * Plain string helpers for names and suffixes; none of them looks at the file system.
 */
#include "common/file_names.h"

#include <algorithm>
#include <cctype>

namespace lamello {

bool endsWith(const std::string& text, const std::string& end) {
  // The size test comes first: the subtraction would wrap for a text shorter than `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string withSuffix(const std::string& name, std::size_t suffixLength,
                       const std::string& suffix) {
  // `suffixLength` must not exceed the name's length. With 7 and ".png", "scan.nii.gz" becomes
  // "scan.png".
  return name.substr(0, name.size() - suffixLength) + suffix;
}

} // namespace lamello
