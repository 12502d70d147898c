#pragma once

#include "common/slice_identity.h"

#include <optional>
#include <string>
#include <vector>

namespace lamello {

// A folder of slices as a scanner or a microscope wrote it, in stacking
// order. DICOM files come first: grouped into series (Series Instance UID,
// then orientation, size and pixel type within it), a DICOMDIR and objects
// that are not images skipped and counted; one series is stacked, sorted
// along its slices' normal by Image Position (Patient), or by Instance
// Number where a slice has no position, its geometry checked. A folder
// without DICOM gives the files the handlers read, in the natural order of
// their names (z2 before z10), which may differ in one run of digits only.
struct FolderRequest {
  std::string folder;
  bool recursive = false;
  // Which series, where the folder holds several: its UID, its Series
  // Number or its Series Description; "each" takes every one.
  std::optional<std::string> series;
  // Gaps, uneven steps and a tilted gantry warned of, not refused.
  bool allowUneven = false;
};

// One series of the folder in stacking order, its Series Number, where it
// has one, where its slices' rescales differ, two of them, in words, and
// what each slice was when the listing read it, which its reading must
// find: a slice changed since would be stacked by a stale position.
struct FolderSeries {
  std::optional<long> number;
  std::vector<std::string> slices;
  std::string rescaleVaries;
  // Each slice's identity before the listing read it.
  std::vector<std::optional<SliceIdentity>> looks;
};

// The series to stack: one, or with --series=each every series, by number.
// Refusals leave as OneLineRefusal, one line each (a folder of several
// series: one line per series after the first).
std::vector<FolderSeries> folderSlices(const FolderRequest& request);

// Whether `a` comes before `b` in natural order: runs of digits compared
// by their value, then by their length (leading zeros first), the rest
// byte by byte.
bool naturallyBefore(const std::string& a, const std::string& b);

} // namespace lamello
