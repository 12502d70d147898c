/*
 * Builds a JSON text from the first slice's header and the list of slice names, and writes it to a
 * new file named after the staged volume. useSidecar keeps the run's request in a variable that
 * writeSidecar consults, so it has to be called first: with the default request writeSidecar
 * returns at once. The text is put together in memory before the file is opened, so a refused or
 * unreadable slice leaves no file behind.
 */
#include "stacking/sidecar.h"

#include "common/file_names.h"
#include "common/full_write.h"
#include "common/refusals.h"
#include "reading/dicom_elements.h"
#include "registry/handler_lookup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace lamello {
namespace {

SidecarRequest requestInUse;

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // below 0x20. Unsigned, it is copied as it stands.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Twelve digits: a DICOM decimal string holds at most sixteen characters,
// and milliseconds made seconds keep no binary noise.
std::string jsonNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", value);
  return text;
}

// A decimal string of DICOM as a number, divided; none for another.
std::optional<double> numberOf(const std::string& text, double divisor = 1) {
  if (text.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod must have used at least one character and stopped at the end of the text. "30" with
  // divisor 1000 gives 0.03, while "30\40" stops at the backslash and gives none.
  return end != text.c_str() && *end == '\0' ? std::optional<double>(value / divisor)
                                             : std::nullopt;
}

} // namespace

void useSidecar(const SidecarRequest& request) {
  requestInUse = request;
}

const SidecarRequest& sidecar() {
  return requestInUse;
}

std::string sidecarNameOf(const std::string& outputName) {
  std::string stem = outputName;
  // Each suffix is tried once, in this order, on what the earlier ones left: "v.ome.zarr" loses
  // ".zarr", then ".ome". For "v.nii.gz" the loop leaves "v.nii", and the step below drops ".nii".
  for (const char* suffix : {".gz", ".zarr", ".ome"}) {
    if (endsWith(lowerCase(stem), suffix)) {
      stem.erase(stem.size() - std::strlen(suffix));
    }
  }
  const std::size_t dot = stem.rfind('.');
  const std::size_t slash = stem.rfind('/');
  // A dot counts only in the last part of the path, so "/data.d/v" becomes "/data.d/v.json" and
  // the folder keeps its name.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem.erase(dot);
  }
  return stem + ".json";
}

void writeSidecar(const std::string& stagedName, const SliceNames& fileNames) {
  if (!requestInUse.wanted) {
    return;
  }
  // The first slice speaks for the whole series. The list must not be empty, since front() has no
  // meaning there.
  const auto io = handlerForReading(fileNames.front());
  if (!io || std::strcmp(io->GetNameOfClass(), "GDCMImageIO") != 0) {
    throw OneLineRefusal("--sidecar: \"" + fileNames.front() +
                         "\" is not DICOM: a sidecar holds a DICOM series' acquisition");
  }
  io->SetFileName(fileNames.front());
  io->ReadImageInformation();
  const auto& dictionary = io->GetMetaDataDictionary();
  std::ostringstream json;
  // The first field written opens the object and later ones put a comma before themselves, so a
  // field left out leaves no stray comma. SliceFiles is written in every case, so the brace is
  // opened even when the header yields nothing.
  const char* separator = "{\n";
  const auto field = [&](const char* name, const std::string& value) {
    json << separator << "  " << jsonString(name) << ": " << value;
    separator = ",\n";
  };
  const auto text = [&](const char* name, const char* key) {
    const std::string value = dicomElement(dictionary, key);
    if (!value.empty()) {
      field(name, jsonString(value));
    }
  };
  const auto number = [&](const char* name, const char* key, double divisor = 1) {
    if (const auto value = numberOf(dicomElement(dictionary, key), divisor)) {
      field(name, jsonNumber(*value));
    }
  };
  text("Modality", "0008|0060");
  text("Manufacturer", "0008|0070");
  text("ManufacturersModelName", "0008|1090");
  number("MagneticFieldStrength", "0018|0087");
  text("SeriesDescription", "0008|103e");
  text("ProtocolName", "0018|1030");
  const std::string types = dicomElement(dictionary, "0008|0008");
  if (!types.empty()) {
    std::string list;
    // DICOM separates several values with a backslash: ORIGINAL\PRIMARY\M becomes ["ORIGINAL",
    // "PRIMARY", "M"].
    std::istringstream values(types);
    for (std::string value; std::getline(values, value, '\\');) {
      list += (list.empty() ? "[" : ", ") + jsonString(value);
    }
    field("ImageType", list + "]");
  }
  number("SeriesNumber", "0020|0011");
  const std::string time = dicomElement(dictionary, "0008|0032");
  // Six characters are the least that hold hours, minutes and seconds, and the cuts below rely on
  // them. 101530.25 becomes "10:15:30.25"; a shorter time or one with other characters is left
  // out.
  if (time.size() >= 6 && time.find_first_not_of("0123456789.") == std::string::npos) {
    field("AcquisitionTime",
          jsonString(time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4)));
  }
  number("SliceThickness", "0018|0050");
  // DICOM gives both times in milliseconds, hence the divisor.
  number("EchoTime", "0018|0081", 1000);
  number("RepetitionTime", "0018|0080", 1000);
  number("FlipAngle", "0018|1314");
  if (requestInUse.keepIdentity) {
    text("PatientName", "0010|0010");
    text("PatientID", "0010|0020");
    text("PatientBirthDate", "0010|0030");
  }
  std::string slices;
  for (std::size_t i = 0; i < fileNames.size(); ++i) {
    slices += (i == 0 ? "[\n    " : ",\n    ") + jsonString(fileNames[i]);
  }
  field("SliceFiles", slices + "\n  ]");
  json << "\n}\n";

  const std::string name = sidecarNameOf(stagedName);
  // O_EXCL makes the call fail where the name already exists, so no file is overwritten.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::runtime_error("the sidecar could not be written: " +
                             std::string(std::strerror(errno)));
  }
  const std::string bytes = json.str();
  // The error is held in a variable, not read from errno later, because close() may change errno.
  // The descriptor is closed before either outcome.
  const int error = writeFully(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (error != 0) {
    throw std::runtime_error("the sidecar could not be written: " +
                             std::string(std::strerror(error)));
  }
}

} // namespace lamello
