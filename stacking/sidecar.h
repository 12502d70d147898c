#pragma once

#include "common/slice_names.h"

#include <string>

namespace lamello {

// The acquisition a DICOM series carries, as a BIDS JSON sidecar beside the
// volume: `v.json` for `v.nii.gz`, staged beside it so that the commit
// puts both in place or neither. Its fields are those BIDS names that the
// first slice carries (Modality, Manufacturer, MagneticFieldStrength,
// EchoTime and RepetitionTime in seconds, FlipAngle, SliceThickness,
// SeriesDescription, ProtocolName, ImageType, AcquisitionTime,
// SeriesNumber) and the slices as stacked; the patient's name, ID and
// birth date only where `keepIdentity`.
struct SidecarRequest {
  bool wanted = false;
  bool keepIdentity = false;
};
void useSidecar(const SidecarRequest& request);
const SidecarRequest& sidecar();

// The sidecar's name for an output name.
std::string sidecarNameOf(const std::string& outputName);

// Writes the sidecar of `fileNames` beside the staged volume `stagedName`
// (a path whose folder is the staged files' folder), where the run asks for
// one; refuses, in one line, slices that are not DICOM.
void writeSidecar(const std::string& stagedName, const SliceNames& fileNames);

} // namespace lamello
