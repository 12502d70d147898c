#pragma once

#include <string>
#include <vector>

// The voxels of a volume file, x fastest, as a reader outside ITK reads
// them: nibabel for NIfTI, teem's unu for NRRD, HDF5's and libtiff's C
// libraries, GDCM for DICOM, and the test's own parsers of the plain
// MetaImage, VTK, GIPL, Stimulate and BioRad layouts. Fails the test where
// the file cannot be read.
std::vector<double> readIndependently(const std::string& fileName, const std::string& scratch);
