#pragma once

#include "itkMetaDataDictionary.h"

#include <string>

namespace lamello {

// A DICOM element as the DICOM handler keeps it in a dictionary ("0020|000e"
// and so on), without the padding DICOM gives its values; empty where the
// dictionary holds none.
std::string dicomElement(const itk::MetaDataDictionary& dictionary, const char* key);

} // namespace lamello
