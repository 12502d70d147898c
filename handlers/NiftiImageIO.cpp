#include "handlers/NiftiImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "common/volume_type.h"
#include "common/voxel_size.h"
#include "handlers/pixel_data_checks.h"
#include "writing/header_patching.h"
#include "writing/slab_output.h"

#include "nifti1_io.h"
#include <nifti/nifti2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace lamello {
namespace {

// The run's spatial unit in the xyzt_units byte of a NIfTI-1 header the
// library wrote (millimeters always), its time unit kept. NIfTI's codes
// name no nanometers: a run's own are refused, the slices' written as an
// unknown unit.
void setSpatialUnit(std::string& header, const std::string& fileName) {
  const SpatialUnit unit = voxelSize().unit;
  if (unit == SpatialUnit::none) {
    return;
  }
  if (unit == SpatialUnit::nanometer && !voxelSize().slicesUnit) {
    refuseOutput(fileName, "cannot hold a spacing in nanometers: NIfTI's units are meters, "
                           "millimeters and micrometers");
  }
  constexpr std::size_t unitsAt = 123;
  const int code = unit == SpatialUnit::nanometer    ? NIFTI_UNITS_UNKNOWN
                   : unit == SpatialUnit::micrometer ? NIFTI_UNITS_MICRON
                                                     : NIFTI_UNITS_MM;
  header[unitsAt] = static_cast<char>((header[unitsAt] & 0x38) | code);
}

// The stored values' rescale in scl_slope and scl_inter of a NIfTI-1 header
// the library wrote (which a NIfTI-2 header takes from it), in its byte
// order.
void setRescale(std::string& header, bool bigEndian) {
  const auto rescale = storedRescale();
  if (!rescale) {
    return;
  }
  const auto put = [&](std::size_t at, double value) {
    const float number = static_cast<float>(value);
    char bytes[sizeof number];
    std::memcpy(bytes, &number, sizeof number);
    if (bigEndian) {
      std::reverse(bytes, bytes + sizeof bytes);
    }
    header.replace(at, sizeof bytes, bytes, sizeof bytes);
  };
  put(112, rescale->slope);
  put(116, rescale->intercept);
}

// Where the files of a NIfTI output go, by the name it was given.
struct NiftiFiles {
  std::string header;
  std::string data; // the header's file for .nii
  bool gzipped = false;
};

std::optional<NiftiFiles> filesOf(const std::string& name) {
  const bool gzipped = endsWith(name, ".gz");
  const std::string plain = gzipped ? name.substr(0, name.size() - 3) : name;
  const std::string gz = gzipped ? ".gz" : "";
  if (endsWith(plain, ".nii")) {
    return NiftiFiles{name, name, gzipped};
  }
  if (endsWith(plain, ".hdr") || endsWith(plain, ".img")) {
    return NiftiFiles{withSuffix(plain, 4, ".hdr" + gz), withSuffix(plain, 4, ".img" + gz),
                      gzipped};
  }
  return std::nullopt;
}

// The NIfTI library's byte order code for data stored most significant byte
// first (its MSB_FIRST, defined for its own sources only).
constexpr int mostSignificantFirst = 2;

using NiftiHeader = std::unique_ptr<nifti_image, void (*)(nifti_image*)>;

// The library's reading of the header; none where it cannot read one.
NiftiHeader headerOf(const std::string& fileName) {
  return NiftiHeader(nifti_image_read(fileName.c_str(), 0), nifti_image_free);
}

// A header the library cannot read, or NIfTI's text form, is left to the
// handler, which refuses both.
bool namesBinaryData(const NiftiHeader& header) {
  return header && header->iname != nullptr && header->nifti_type != NIFTI_FTYPE_ASCII;
}

// The NIfTI-2 header of a volume that NIfTI-1's 16-bit sizes cannot hold:
// the fields of the NIfTI-1 header the library wrote for the first plane,
// in the same byte order, with the volume's sizes. The planes follow it and
// its empty extension list in a .nii file, or start its .img file.
std::string nifti2HeaderOf(const std::string& written, const itk::ImageIOBase& io, bool single) {
  nifti_1_header one{};
  std::memcpy(&one, written.data(), sizeof one);
  nifti_2_header two{};
  two.sizeof_hdr = sizeof two;
  std::memcpy(two.magic, single ? "n+2\0\r\n\032\n" : "ni2\0\r\n\032\n", sizeof two.magic);
  two.datatype = one.datatype;
  two.bitpix = one.bitpix;
  two.dim[0] = 3;
  for (unsigned i = 1; i < 8; ++i) {
    two.dim[i] = i <= 3 ? static_cast<std::int64_t>(io.GetDimensions(i - 1)) : 1;
    two.pixdim[i] = one.pixdim[i];
  }
  two.pixdim[0] = one.pixdim[0];
  two.intent_p1 = one.intent_p1;
  two.intent_p2 = one.intent_p2;
  two.intent_p3 = one.intent_p3;
  two.vox_offset = single ? static_cast<std::int64_t>(sizeof two + 4) : 0;
  two.scl_slope = one.scl_slope;
  two.scl_inter = one.scl_inter;
  two.cal_max = one.cal_max;
  two.cal_min = one.cal_min;
  two.slice_duration = one.slice_duration;
  two.toffset = one.toffset;
  two.slice_start = one.slice_start;
  two.slice_end = one.slice_end;
  std::memcpy(two.descrip, one.descrip, sizeof two.descrip);
  std::memcpy(two.aux_file, one.aux_file, sizeof two.aux_file);
  two.qform_code = one.qform_code;
  two.sform_code = one.sform_code;
  two.quatern_b = one.quatern_b;
  two.quatern_c = one.quatern_c;
  two.quatern_d = one.quatern_d;
  two.qoffset_x = one.qoffset_x;
  two.qoffset_y = one.qoffset_y;
  two.qoffset_z = one.qoffset_z;
  for (unsigned i = 0; i < 4; ++i) {
    two.srow_x[i] = one.srow_x[i];
    two.srow_y[i] = one.srow_y[i];
    two.srow_z[i] = one.srow_z[i];
  }
  two.slice_code = static_cast<unsigned char>(one.slice_code);
  two.xyzt_units = static_cast<unsigned char>(one.xyzt_units);
  two.intent_code = one.intent_code;
  std::memcpy(two.intent_name, one.intent_name, sizeof two.intent_name);
  two.dim_info = one.dim_info;
  std::string header(reinterpret_cast<const char*>(&two), sizeof two);
  return single ? header + std::string(4, '\0') : header;
}

std::uintmax_t dataOffset(const nifti_image& header) {
  return header.iname_offset > 0 ? static_cast<std::uintmax_t>(header.iname_offset) : 0;
}

} // namespace

void NiftiImageIO::ReadImageInformation() {
  raw_.reset();
  data_.reset();
  itk::NiftiImageIO::ReadImageInformation();
  const NiftiHeader header = headerOf(GetFileName());
  if (!namesBinaryData(header)) {
    return;
  }
  data_ = DataFile{header->iname, dataOffset(*header), nifti_get_volsize(header.get()),
                   nifti_is_gzfile(header->iname) != 0};
  // The handler copies one-component data that it does not scale (a slope
  // of 0 is none) as the file stores it, in this machine's byte order.
  if (!data_->gzipped && GetNumberOfComponents() == 1 &&
      header->nbyper == static_cast<int>(GetComponentSize()) &&
      header->nvox * static_cast<std::uintmax_t>(header->nbyper) ==
          static_cast<std::uintmax_t>(GetImageSizeInBytes()) &&
      (header->scl_slope == 0 || (header->scl_slope == 1 && header->scl_inter == 0))) {
    raw_ = RawPixelData{data_->file, data_->offset, header->byteorder == mostSignificantFirst};
  }
}

void NiftiImageIO::Read(void* buffer) {
  if (readRawPixelData(*this, buffer)) {
    return;
  }
  if (data_) {
    requireDataAfter(data_->file, data_->offset, data_->bytes, data_->gzipped);
  }
  itk::NiftiImageIO::Read(buffer);
}

bool NiftiImageIO::needsNifti2(const itk::ImageIOBase& io) {
  constexpr std::uint64_t nifti1Most = 32767;
  return io.GetDimensions(0) > nifti1Most || io.GetDimensions(1) > nifti1Most ||
         (io.GetNumberOfDimensions() > 2 && io.GetDimensions(2) > nifti1Most);
}

bool NiftiImageIO::writesSlabs() const {
  return isGreyVolume(*this) && filesOf(GetFileName()).has_value();
}

std::unique_ptr<SlabFile> NiftiImageIO::startVolume(const void* firstPlane) {
  const NiftiFiles files = *filesOf(GetFileName());
  const bool single = files.header == files.data;
  const auto library = itk::NiftiImageIO::New();
  return startMendedVolume(
      *library, *this, firstPlane,
      single ? std::vector<std::string>{".nii"} : std::vector<std::string>{".hdr", ".img"},
      {files.header, files.data, files.gzipped},
      [&](FirstPlaneFiles& written) {
        std::string& header = written.contents[0];
        leadingBytes(header, 348, GetFileName(), "the NIfTI library wrote no header");
        if (single) {
          float offset = 0;
          std::memcpy(&offset, header.data() + 108, sizeof offset);
          header.resize(std::min<std::size_t>(header.size(), static_cast<std::size_t>(offset)));
        }
        // dim[0] and dim[3], in the byte order the header was written in
        // (this machine's, little-endian, unless its size reads swapped); the
        // library drops a last size of 1 from dim[0].
        std::int32_t sizeOfHeader = 0;
        std::memcpy(&sizeOfHeader, header.data(), sizeof sizeOfHeader);
        const bool bigEndian = sizeOfHeader != 348;
        setRescale(header, bigEndian);
        if (needsNifti2(*this)) {
          setSpatialUnit(header, GetFileName());
          if (bigEndian) {
            refuseOutput(GetFileName(), "could not be written: the NIfTI library wrote its "
                                        "header in the other byte order");
          }
          return nifti2HeaderOf(header, *this, single);
        }
        setSpatialUnit(header, GetFileName());
        putUint16(header, 40, 3, bigEndian);
        putUint16(header, 46, planeCountUpTo(*this, 32767), bigEndian);
        return std::move(header);
      },
      // The library refuses sides past NIfTI-1's; NIfTI-2's sizes are lamello's.
      needsNifti2(*this) ? 1 : 0);
}

} // namespace lamello
