/*
 * Copies the key's string out of the dictionary, then cuts leading spaces and trailing spaces or
 * NULs.
 */
#include "reading/dicom_elements.h"

#include "itkMetaDataObject.h"

namespace lamello {

std::string dicomElement(const itk::MetaDataDictionary& dictionary, const char* key) {
  std::string value;
  itk::ExposeMetaData(dictionary, key, value);
  const auto first = value.find_first_not_of(' ');
  // The length 2 keeps the NUL in the set: " AB\0" gives first 1, last 2, so "AB".
  const auto last = value.find_last_not_of(std::string(" \0", 2));
  return first == std::string::npos || last == std::string::npos || last < first
             ? ""
             : value.substr(first, last - first + 1);
}

} // namespace lamello
