#pragma once

#include <string>
#include <vector>

// The fourteen handlers lamello registers, in registration order.
inline const std::vector<std::string> handlersInOrder = {
    "JPEGImageIO",  "GDCMImageIO", "BMPImageIO",       "LSMImageIO",    "PNGImageIO",
    "TIFFImageIO",  "VTKImageIO",  "StimulateImageIO", "BioRadImageIO", "MetaImageIO",
    "NiftiImageIO", "NrrdImageIO", "GiplImageIO",      "HDF5ImageIO"};
