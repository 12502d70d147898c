/*
 * Turns a folder into stacks of slices. folderSlices lists the files, sorts them by name and has
 * classify read each header; the DICOM slices are then grouped into series, and only where there
 * are none are the other slices stacked, in name order. classify keeps a failure as an exception
 * pointer, since it also runs on workers, and folderSlices rethrows the first in name order, so
 * the failure reported does not depend on scheduling. sortedDicom puts a picked series in order by
 * position, or else by instance number, and checks the geometry of positioned ones.
 */
#include "reading/slice_folder.h"

#include "reading/dicom_elements.h"
#include "reading/slice_files.h"

#include "common/refusals.h"
#include "process/worker_pool.h"
#include "registry/handler_lookup.h"
#include "registry/unrecognised_slices.h"

#include "itkImageFileReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace lamello {
namespace {

namespace fs = std::filesystem;

// A DICOM file's header, as far as the series and the order need it.
struct DicomSlice {
  std::string name;
  // Taken before a handler opens the file, and handed on with the series.
  std::optional<SliceIdentity> look;
  std::string uid;
  std::string number;
  std::string description;
  std::array<double, 6> orientation{};
  // None where the element is missing or malformed; one such slice makes sortedDicom leave
  // positions aside for its whole series.
  std::optional<std::array<double, 3>> position;
  std::optional<long> instance;
  std::string layout; // size and pixel type
  // Rescale Slope and Intercept, the identity where not given.
  double slope = 1;
  double intercept = 0;
  // Stays 0 until sortedDicom projects the position on the normal of the first slice.
  double key = 0; // along the normal
};

// The numbers of a multi-valued element ("a\b\c"), where it holds `count`.
template <std::size_t count>
std::optional<std::array<double, count>> numbers(const std::string& text) {
  std::array<double, count> values{};
  std::istringstream fields(text);
  std::string field;
  for (std::size_t i = 0; i < count; ++i) {
    // Too few fields give none, and fields past `count` are not looked at: one number asked of
    // "2\5" gives 2. Spaces round a number do no harm, as strtod skips those before it and what
    // follows it in the field is ignored.
    if (!std::getline(fields, field, '\\')) {
      return std::nullopt;
    }
    char* end = nullptr;
    values[i] = std::strtod(field.c_str(), &end);
    if (end == field.c_str() || !std::isfinite(values[i])) {
      return std::nullopt;
    }
  }
  return values;
}

bool startsAsDicom(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  char head[132] = {};
  // The 128 bytes before the mark may hold anything. A file shorter than 132 bytes fails the read
  // and so does not count as DICOM.
  return file.read(head, sizeof head) && std::memcmp(head + 128, "DICM", 4) == 0;
}

// The cross product of the row and column directions: 1,0,0 and 0,1,0 give 0,0,1. It is not
// scaled, so distances along it are in mm only where the two directions are perpendicular and of
// length 1.
std::array<double, 3> normalOf(const std::array<double, 6>& o) {
  return {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
}

std::string number(double value) {
  char text[32];
  // Four significant digits serve the messages and also the key that groups slices by orientation,
  // where 0.99999 and 1 both become "1".
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

std::string inQuotes(const std::string& name) {
  return "\"" + name + "\"";
}

// The skeleton of a name, its runs of digits left out, and those runs.
std::pair<std::string, std::vector<std::string>> digitRuns(const std::string& name) {
  // For "a01_b2.png" the skeleton is "a#_b#.png" and the runs are "01" and "2", leading zeros
  // kept.
  std::pair<std::string, std::vector<std::string>> split;
  for (std::size_t i = 0; i < name.size();) {
    if (std::isdigit(static_cast<unsigned char>(name[i]))) {
      const std::size_t end = name.find_first_not_of("0123456789", i);
      split.second.push_back(name.substr(i, end - i));
      split.first += '#';
      i = end == std::string::npos ? name.size() : end;
    } else {
      split.first += name[i++];
    }
  }
  return split;
}

// A Series Number (an IS: an integer, perhaps signed, in at most 12 bytes).
std::optional<long> seriesNumber(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Text after the digits gives none, so "7a" is no number. Twelve characters at most also keep
  // the value well inside a 64-bit long.
  if (text.empty() || *end != '\0' || text.size() > 12) {
    return std::nullopt;
  }
  return value;
}

// What one file of the folder is: a DICOM image, another slice, or a kind
// of file skipped; `dicomFile`: whether it begins as DICOM files do.
struct Classified {
  std::optional<SliceIdentity> look;
  std::optional<DicomSlice> dicom;
  // folderSlices looks at the failure first, then at the DICOM slice, then at this kind; a file
  // with none of the three is a slice that is not DICOM. A kind set beside a failure therefore has
  // no effect.
  std::string skipped;
  std::exception_ptr failure;
};

// The Media Storage SOP Class UID of a DICOM file's meta group, (0002,0002):
// the group that follows "DICM", explicit VR little endian always.
std::string storageClassOf(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  // Room for the preamble, the mark and the first 4096 bytes after them. The search goes no
  // further, and a shorter file is cut to what was read.
  std::string head(132 + 4096, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  const auto word = [&](std::size_t at) {
    // Little endian, so the bytes 02 00 give 0x0002. The casts to unsigned char keep a byte above
    // 127 from turning negative and filling the upper bits.
    return static_cast<unsigned>(static_cast<unsigned char>(head[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(head[at + 1])) << 8;
  };
  for (std::size_t at = 132; at + 8 <= head.size() && word(at) == 0x0002;) {
    const unsigned element = word(at + 2);
    const std::string vr = head.substr(at + 4, 2);
    // These types have a 4-byte length at offset 8 and their value at 12; the others have a 2-byte
    // length at offset 6 and their value at 8.
    const bool longForm = vr == "OB" || vr == "OW" || vr == "UN" || vr == "SQ" || vr == "UT";
    // The loop's condition vouches for 8 bytes of element header only, and the long form reads 4
    // more.
    if (longForm && at + 12 > head.size()) {
      break;
    }
    const std::size_t length =
        longForm ? word(at + 8) | static_cast<std::size_t>(word(at + 10)) << 16 : word(at + 6);
    const std::size_t value = at + (longForm ? 12 : 8);
    // A length that runs past the bytes read ends the walk, so `at` stays within them; each pass
    // moves on by at least 8 bytes, so the loop ends.
    if (value + length > head.size()) {
      break;
    }
    if (element == 0x0002) {
      std::string uid = head.substr(value, length);
      // The padding that makes a UID's length even is taken off, because classify compares whole
      // UIDs.
      while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) {
        uid.pop_back();
      }
      return uid;
    }
    at = value + length;
  }
  return "";
}

// Whether a storage class holds no image: structured reports and key
// objects, presentation states, RT plans and structure sets, encapsulated
// documents, a DICOMDIR.
bool holdsNoImage(const std::string& storageClass) {
  for (const char* prefix :
       {"1.2.840.10008.5.1.4.1.1.88.", "1.2.840.10008.5.1.4.1.1.11.",
        "1.2.840.10008.5.1.4.1.1.104.", "1.2.840.10008.5.1.4.1.1.481.2",
        "1.2.840.10008.5.1.4.1.1.481.3", "1.2.840.10008.5.1.4.1.1.481.4",
        "1.2.840.10008.5.1.4.1.1.481.5", "1.2.840.10008.5.1.4.1.1.481.6",
        "1.2.840.10008.5.1.4.1.1.481.7", "1.2.840.10008.5.1.4.1.1.481.8",
        "1.2.840.10008.5.1.4.1.1.481.9", "1.2.840.10008.5.1.4.1.1.66", "1.2.840.10008.1.3.10"}) {
    // A search that may match at position 0 alone is a test of the prefix.
    if (storageClass.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  // A class not listed counts as one that holds images, so a DICOM file that cannot be read then
  // fails the run and is not silently left out.
  return false;
}

// The order of the tests matters: the kind of file comes first, before any handler opens it, then
// the choice of handler, then the header, and last the DICOM files whose header reads well but
// which are not one plane of a stack.
Classified classify(const std::string& name, bool dicomFile) {
  Classified found;
  try {
    found.look = refuseUnlessRegular(name);
  } catch (...) {
    found.failure = std::current_exception();
    return found;
  }
  const itk::ImageIOBase::Pointer io = handlerForReading(name);
  // The handler decides and not the "DICM" mark, so a file without the mark is still a DICOM slice
  // where this handler takes it.
  const bool dicomHandler = io && std::strcmp(io->GetNameOfClass(), "GDCMImageIO") == 0;
  const bool dicomdir = fs::path(name).filename() == "DICOMDIR";
  if (!dicomHandler) {
    // The first that holds wins: a DICOMDIR is told by its name, and a file that begins as DICOM
    // but went to another handler is not stacked as a plain slice.
    found.skipped = dicomdir    ? "a DICOMDIR"
                    : dicomFile ? "not an image"
                    : io        ? ""
                                : "no handler reads";
    // A DICOM file that no handler takes, of a class that holds images, is
    // damaged: it fails the run in the library's words, as in a list.
    if (dicomFile && !dicomdir && !holdsNoImage(storageClassOf(name))) {
      try {
        // The library's reader is run only to fail in its own words. explainLookupFailure may
        // throw something clearer; if it returns, the bare throw passes on the library's error.
        // Should the reader succeed, the file stays skipped.
        const auto reader = itk::ImageFileReader<itk::Image<unsigned char, 2>>::New();
        reader->SetFileName(name);
        reader->UpdateOutputInformation();
      } catch (const itk::ExceptionObject& error) {
        try {
          explainLookupFailure(error, name);
          throw;
        } catch (...) {
          found.failure = std::current_exception();
        }
      }
    }
    return found;
  }
  try {
    io->SetFileName(name);
    io->ReadImageInformation();
  } catch (const itk::ExceptionObject&) {
    // A damaged slice fails the run, as it would in a list; only an object
    // whose class holds no image is skipped.
    const std::string storageClass = storageClassOf(name);
    if (!holdsNoImage(storageClass)) {
      found.failure = std::current_exception();
    }
    found.skipped = storageClass == "1.2.840.10008.1.3.10" ? "a DICOMDIR" : "not an image";
    return found;
  }
  const auto& dictionary = io->GetMetaDataDictionary();
  // Catches a DICOMDIR under another name, where its header reads without an error.
  if (dicomElement(dictionary, "0002|0002") == "1.2.840.10008.1.3.10") {
    found.skipped = "a DICOMDIR";
    return found;
  }
  // Its one plane is a grid of slices, which stacked would be a wrong
  // volume.
  if (dicomElement(dictionary, "0008|0008").find("MOSAIC") != std::string::npos) {
    found.failure = std::make_exception_ptr(
        OneLineRefusal(inQuotes(name) + " is a Siemens mosaic (Image Type MOSAIC): its plane is "
                                        "a grid of slices, which lamello does not take apart"));
    return found;
  }
  const std::string frames = dicomElement(dictionary, "0028|0008");
  // atol gives 0 for text that is no number, so only a stated count above 1 skips the file.
  if (!frames.empty() && std::atol(frames.c_str()) > 1) {
    found.skipped = "multi-frame";
    return found;
  }
  DicomSlice slice;
  slice.name = name;
  slice.look = found.look;
  slice.uid = dicomElement(dictionary, "0020|000e");
  slice.number = dicomElement(dictionary, "0020|0011");
  slice.description = dicomElement(dictionary, "0008|103e");
  // A missing or malformed orientation is taken as rows along x and columns along y, so that each
  // slice has a normal, here the z axis, and a place in the grouping.
  slice.orientation = numbers<6>(dicomElement(dictionary, "0020|0037"))
                          .value_or(std::array<double, 6>{1, 0, 0, 0, 1, 0});
  slice.position = numbers<3>(dicomElement(dictionary, "0020|0032"));
  const std::string instance = dicomElement(dictionary, "0020|0013");
  if (!instance.empty()) {
    slice.instance = std::atol(instance.c_str());
  }
  slice.slope = numbers<1>(dicomElement(dictionary, "0028|1053")).value_or(std::array{1.0})[0];
  slice.intercept = numbers<1>(dicomElement(dictionary, "0028|1052")).value_or(std::array{0.0})[0];
  // Reads like "512 x 512 short". It is part of the grouping key, so slices that differ in size or
  // pixel type do not end up in one stack.
  slice.layout = std::to_string(io->GetDimensions(0)) + " x " +
                 std::to_string(io->GetDimensions(1)) + " " +
                 io->GetComponentTypeAsString(io->GetComponentType());
  found.dicom = slice;
  return found;
}

// The geometry of slices sorted along their normal: gaps, uneven steps and a
// tilt, one line each.
std::vector<std::string> geometryFaults(const std::vector<DicomSlice>& slices) {
  std::vector<std::string> faults;
  // Fewer than three slices give at most one step, with no other to hold it against. Nothing at
  // all is checked for them, equal positions and tilt included.
  if (slices.size() < 3) {
    return faults;
  }
  std::vector<double> steps;
  for (std::size_t i = 1; i < slices.size(); ++i) {
    // The slices come sorted by key, so no step is negative.
    steps.push_back(slices[i].key - slices[i - 1].key);
  }
  std::vector<double> sorted = steps;
  // Done on a copy, since nth_element reorders while the place of a step in `steps` names its two
  // slices. For an even count the upper middle one is taken: 1, 1, 2, 2 gives 2.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  const auto between = [&](std::size_t i) {
    return "between " + inQuotes(slices[i].name) + " and " + inQuotes(slices[i + 1].name);
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The tolerance is a millionth of the median, or of 1 mm where the median is smaller: at a
    // median of 5 mm, steps up to 0.000005 mm count as none. This fault is reported alone, without
    // the checks that follow.
    if (steps[i] <= 1e-6 * std::max(1.0, std::fabs(median))) {
      faults.push_back("two slices at one position, " + between(i));
      return faults;
    }
  }
  std::optional<std::size_t> gap;
  std::optional<std::size_t> uneven;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // At a median of 2 mm a step over 3 mm is a gap, and one more than 0.02 mm off but not over 3
    // mm is uneven. The first of each kind is kept for its message. The second test repeats the
    // upper bound because any further gap falls through to it.
    if (!gap && steps[i] > 1.5 * median) {
      gap = i;
    } else if (!uneven && std::fabs(steps[i] - median) > 0.01 * median &&
               steps[i] <= 1.5 * median) {
      uneven = i;
    }
  }
  if (gap) {
    faults.push_back("a gap " + between(*gap) + ": a step of " + number(steps[*gap]) +
                     " mm, the median step " + number(median) + " mm (missing slices?)");
  }
  if (uneven) {
    // Taken over all steps, so the step of a gap counts here as well.
    const auto [least, most] = std::minmax_element(steps.begin(), steps.end());
    faults.push_back("uneven spacing, first " + between(*uneven) + ": steps from " +
                     number(*least) + " to " + number(*most) + " mm about the median " +
                     number(median) + " mm");
  }
  // The run from the first position to the last, against the normal.
  const auto& first = *slices.front().position;
  const auto& last = *slices.back().position;
  const auto normal = normalOf(slices.front().orientation);
  double along = 0;
  double length = 0;
  for (unsigned d = 0; d < 3; ++d) {
    along += (last[d] - first[d]) * normal[d];
    length += (last[d] - first[d]) * (last[d] - first[d]);
  }
  length = std::sqrt(length);
  // The part of the run along the normal over its whole length is the cosine of the tilt. fabs
  // makes the direction of the run irrelevant, and min keeps rounding from giving acos a value
  // above 1, which would be NaN. A run of 10 mm along a unit normal and 1 mm across it is about
  // 5.7 degrees off.
  const double degrees = length > 0 ? std::acos(std::min(1.0, std::fabs(along) / length)) * 180 /
                                          3.14159265358979323846
                                    : 0;
  if (degrees > 0.1) {
    faults.push_back("the positions run " + number(degrees) +
                     " degrees off the slices' normal (a gantry tilt)");
  }
  return faults;
}

// Where the slices' rescales differ: the first slice and the first other
// one, with their rescales.
std::string rescaleVaries(const std::vector<DicomSlice>& slices) {
  const auto told = [](const DicomSlice& s) {
    return inQuotes(s.name) + " slope " + number(s.slope) + ", intercept " + number(s.intercept);
  };
  const DicomSlice& first = slices.front();
  for (const DicomSlice& slice : slices) {
    // Numbers are compared and not their text, so "1" and "1.0" agree. The first slice that
    // differs ends the search.
    if (slice.slope != first.slope || slice.intercept != first.intercept) {
      return told(first) + ", " + told(slice);
    }
  }
  return "";
}

// One series in stacking order, its geometry checked.
FolderSeries sortedDicom(std::vector<DicomSlice> slices, const FolderRequest& request) {
  // Positions order the series only where each slice has one, and instance numbers only where each
  // has one; failing both, the slices keep the name order they came in. The geometry is checked in
  // the first case alone.
  const bool positioned = std::all_of(slices.begin(), slices.end(),
                                      [](const DicomSlice& s) { return s.position.has_value(); });
  const bool numbered = std::all_of(slices.begin(), slices.end(),
                                    [](const DicomSlice& s) { return s.instance.has_value(); });
  if (positioned) {
    // One normal serves all the slices so that their keys compare; the grouping has already put
    // slices of matching orientation together. With the normal 0,0,1 a position of 5,5,12.5 gives
    // the key 12.5.
    const auto normal = normalOf(slices.front().orientation);
    for (DicomSlice& slice : slices) {
      slice.key = 0;
      for (unsigned d = 0; d < 3; ++d) {
        slice.key += (*slice.position)[d] * normal[d];
      }
    }
    std::stable_sort(slices.begin(), slices.end(), [](const DicomSlice& a, const DicomSlice& b) {
      // Between equal positions the instance number decides, a missing one going before any
      // number, as std::optional compares.
      return a.key < b.key || (a.key == b.key && a.instance < b.instance);
    });
    const auto faults = geometryFaults(slices);
    if (!faults.empty()) {
      std::string text;
      for (const std::string& fault : faults) {
        // Only the faults after the first get the prefix here, since the first follows the one
        // that the warning prints.
        text += (text.empty() ? "" : "\nlamello: ") + inQuotes(request.folder) + ": " + fault;
      }
      if (!request.allowUneven) {
        throw OneLineRefusal(text + "\nlamello: --allow-uneven stacks the slices as they are");
      }
      std::cerr << "lamello: warning: " << text << std::endl;
    }
  } else if (numbered) {
    std::stable_sort(slices.begin(), slices.end(), [](const DicomSlice& a, const DicomSlice& b) {
      return a.instance < b.instance;
    });
  }
  // Built after the sort, so the slice that rescaleVaries compares the others with is the first of
  // the stack.
  FolderSeries series{seriesNumber(slices.front().number), {}, rescaleVaries(slices), {}};
  for (const DicomSlice& slice : slices) {
    // The two lists grow together: one index means the same file in both.
    series.slices.push_back(slice.name);
    series.looks.push_back(slice.look);
  }
  return series;
}

} // namespace

// Puts "img2" before "img10": runs of digits compare by value and all else byte by byte. Without
// its leading zeros the longer run is the larger number, and runs of one length compare as text,
// so no run is too long, as it could be for an integer type.
bool naturallyBefore(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (digitA && digitB) {
      const std::size_t endA = std::min(a.size(), a.find_first_not_of("0123456789", i));
      const std::size_t endB = std::min(b.size(), b.find_first_not_of("0123456789", j));
      // A run that reaches the end of the name, or is all zeros, can make the search return npos,
      // which min brings back to the end of the run. "007" has 2 zeros and the value "7"; "000"
      // has 3 and no digits left.
      const std::size_t zerosA = std::min(a.find_first_not_of('0', i), endA) - i;
      const std::size_t zerosB = std::min(b.find_first_not_of('0', j), endB) - j;
      const std::string valueA = a.substr(i + zerosA, endA - i - zerosA);
      const std::string valueB = b.substr(j + zerosB, endB - j - zerosB);
      if (valueA.size() != valueB.size()) {
        return valueA.size() < valueB.size();
      }
      if (valueA != valueB) {
        return valueA < valueB;
      }
      // Equal values: the one with more leading zeros first.
      if (zerosA != zerosB) {
        return zerosA > zerosB;
      }
      i = endA;
      j = endB;
    } else {
      if (a[i] != b[j]) {
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      }
      ++i;
      ++j;
    }
  }
  // Here one name begins with the other, and the shorter goes first. Equal names give false, as
  // std::sort requires of its comparison.
  return a.size() - i < b.size() - j;
}

std::vector<FolderSeries> folderSlices(const FolderRequest& request) {
  // A request without a series compares unequal here, and then the folder has to hold exactly one.
  const bool eachSeries = request.series == "each";
  std::error_code error;
  if (!fs::is_directory(request.folder, error)) {
    throw OneLineRefusal("--folder=" + request.folder + ": " +
                         (fs::exists(request.folder, error) ? "not a folder" : "no such folder"));
  }
  std::vector<std::string> files;
  std::string current = request.folder;
  unsigned irregular = 0;
  const auto add = [&](const fs::directory_entry& entry) {
    // What lamello stages beside an output is no one's slice.
    if (entry.path().filename().string().rfind(".lamello-", 0) == 0) {
      // False also keeps the recursive walk from entering the entry, should it be a folder.
      return false;
    }
    // Links are followed, so a link to a file is taken as a file, while one that leads nowhere is
    // counted as irregular.
    if (entry.is_regular_file(error)) {
      files.push_back(entry.path().string());
    } else if (!entry.is_directory(error)) {
      ++irregular;
    }
    return true;
  };
  const auto refuse = [&](const std::string& folder, const std::error_code& failure) {
    throw OneLineRefusal("--folder=" + request.folder + ": " + inQuotes(folder) +
                         " cannot be listed: " + failure.message());
  };
  // Kept apart from `error`, which the queries on each entry overwrite: this one holds what the
  // listing itself ran into.
  std::error_code failure;
  if (request.recursive) {
    auto entry = fs::recursive_directory_iterator(request.folder, failure);
    for (; !failure && entry != fs::recursive_directory_iterator(); entry.increment(failure)) {
      if (!add(*entry) && entry->is_directory(error)) {
        // The walk enters a folder on the next increment, so it has to be told before then.
        entry.disable_recursion_pending();
      }
      if (failure) {
        break;
      }
      // The folder the next step enters, should it fail.
      current = entry->path().string();
    }
  } else {
    for (auto entry = fs::directory_iterator(request.folder, failure);
         !failure && entry != fs::directory_iterator(); entry.increment(failure)) {
      add(*entry);
    }
  }
  if (failure) {
    refuse(current, failure);
  }
  // A folder is listed in no set order. The failure reported first, the order of slices without
  // positions or numbers and the stacking of plain slices rest on this sort.
  std::sort(files.begin(), files.end(), naturallyBefore);

  // Each file's header: DICOM files' on the workers, once the first is read
  // alone (which loads the DICOM handler and its library's dictionaries);
  // the others' on this thread, as the series reader reads them, since some
  // libraries' checks swap process-wide state (libtiff's error handler).
  std::vector<Classified> found(files.size());
  // Elements of char and not bool: the threads write neighbouring ones at the same time, and a
  // vector of bool would pack these into shared bytes.
  std::vector<char> startsDicom(files.size());
  forEachOnThreads(files.size(), workerThreads(),
                   [&](std::size_t k) { startsDicom[k] = startsAsDicom(files[k]); });
  std::vector<std::size_t> dicomFiles;
  for (std::size_t k = 0; k < files.size(); ++k) {
    // Until one DICOM slice has been read the list is empty and files are classified right here;
    // from then on those with the mark are left to the workers.
    if (startsDicom[k] && !dicomFiles.empty()) {
      dicomFiles.push_back(k);
    } else {
      found[k] = classify(files[k], startsDicom[k]);
      if (found[k].dicom) {
        dicomFiles.push_back(k);
      }
    }
  }
  forEachOnThreads(dicomFiles.size(), workerThreads(), [&](std::size_t i) {
    // The slices already read are in the list too and are passed over. Each thread writes only the
    // element of its own file, so no lock is needed.
    if (!found[dicomFiles[i]].dicom) {
      found[dicomFiles[i]] = classify(files[dicomFiles[i]], true);
    }
  });
  std::vector<DicomSlice> dicom;
  // The slices that are not DICOM, in the order of their names.
  FolderSeries others;
  // Sorted by kind, so the message lists the kinds in the same order on each run.
  std::map<std::string, unsigned> skipped;
  if (irregular > 0) {
    skipped["not a regular file"] = irregular;
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (found[k].failure) {
      std::rethrow_exception(found[k].failure);
    }
    if (found[k].dicom) {
      dicom.push_back(*found[k].dicom);
    } else if (!found[k].skipped.empty()) {
      ++skipped[found[k].skipped];
    } else {
      others.slices.push_back(files[k]);
      others.looks.push_back(found[k].look);
    }
  }
  // DICOM first: the other slices beside a series are no part of it.
  if (!dicom.empty() && !others.slices.empty()) {
    skipped["not DICOM"] = static_cast<unsigned>(others.slices.size());
  }
  if (!skipped.empty()) {
    std::string counts;
    for (const auto& [kind, count] : skipped) {
      counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    }
    std::cerr << "lamello: " << inQuotes(request.folder) << ": files skipped: " << counts
              << std::endl;
  }
  if (dicom.empty()) {
    if (others.slices.empty()) {
      throw OneLineRefusal(inQuotes(request.folder) + " holds no slice that a handler reads");
    }
    // Names that differ in one run of digits alone have an order.
    const auto first = digitRuns(others.slices.front());
    // The one run of digits that may differ from the first name. After "img_1_03", the name
    // "img_1_04" sets it to run 1, and "img_2_03" then differs in run 0 and is refused. The names
    // are whole paths, so digits in the names of subfolders count too.
    std::optional<std::size_t> varying;
    for (const std::string& name : others.slices) {
      const auto runs = digitRuns(name);
      bool same = runs.first == first.first;
      for (std::size_t r = 0; same && r < runs.second.size(); ++r) {
        if (runs.second[r] != first.second[r]) {
          same = !varying || *varying == r;
          varying = r;
        }
      }
      if (!same) {
        throw OneLineRefusal("the names in " + inQuotes(request.folder) +
                             " differ in more than one run of digits (" +
                             inQuotes(others.slices.front()) + ", " + inQuotes(name) +
                             "): --files gives their order");
      }
    }
    if (eachSeries) {
      throw OneLineRefusal("--series=each: " + inQuotes(request.folder) + " holds no DICOM series");
    }
    return {others};
  }

  // Series by UID, then orientation, size and type within it.
  std::map<std::string, std::vector<DicomSlice>> series;
  for (const DicomSlice& slice : dicom) {
    // Slices of one UID but of 512 x 512 and 256 x 256 pixels fall into separate groups.
    // Orientations go in rounded to four digits, so 0.70711 and 0.70714 agree.
    std::string key = slice.uid + "\n" + slice.layout;
    for (const double value : slice.orientation) {
      key += " " + number(value);
    }
    series[key].push_back(slice);
  }
  std::vector<const std::vector<DicomSlice>*> picked;
  for (const auto& [key, slices] : series) {
    const DicomSlice& one = slices.front();
    // Compared as whole text, so "03" does not pick a series numbered "3". The first slice by name
    // speaks for its group.
    if (!request.series || eachSeries || *request.series == one.uid ||
        *request.series == one.number || *request.series == one.description) {
      // These pointers hold because `series` is not changed from here on; sortedDicom sorts a copy
      // of its own.
      picked.push_back(&slices);
    }
  }
  if (eachSeries) {
    std::vector<FolderSeries> each;
    for (const auto* slices : picked) {
      // Without allowUneven, one series with a fault in its geometry ends the whole call.
      each.push_back(sortedDicom(*slices, request));
    }
    // By number, those without one first; the map's order among equals.
    std::stable_sort(each.begin(), each.end(), [](const FolderSeries& a, const FolderSeries& b) {
      return a.number < b.number;
    });
    return each;
  }
  // None picked means that the request matched nothing; several, that there was no request or that
  // it fits more than one group, as when one UID covers two sizes. Either way the message lists
  // all the groups of the folder, not just those that matched.
  if (picked.size() != 1) {
    std::string text = inQuotes(request.folder) + " holds " + std::to_string(series.size()) +
                       " series" +
                       (request.series ? ", and " + std::to_string(picked.size()) +
                                             " of them are " + inQuotes(*request.series)
                                       : std::string()) +
                       ": --series=UID, NUMBER or DESCRIPTION picks one";
    for (const auto& [key, slices] : series) {
      const DicomSlice& one = slices.front();
      std::string orientation;
      for (const double value : one.orientation) {
        orientation += (orientation.empty() ? "" : ",") + number(value);
      }
      text += "\nlamello:   " + one.uid + "  number " + (one.number.empty() ? "-" : one.number) +
              "  " + inQuotes(one.description) + "  " + std::to_string(slices.size()) +
              " slices  " + one.layout + "  orientation " + orientation;
    }
    throw OneLineRefusal(text);
  }
  return {sortedDicom(*picked.front(), request)};
}

} // namespace lamello
