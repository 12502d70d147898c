/*
 * Reads volume files into doubles by routes other than ITK's image readers. readIndependently
 * picks a route by file-name suffix: a shell command for the NIfTI and NRRD families, the HDF5,
 * libtiff and GDCM libraries, or one of the small header parsers here. Apart from the HDF5 route,
 * which lets the library convert, they all hand raw bytes, a type name such as "int16", a count
 * and a byte order to valuesOf, which makes the doubles. Failures leave as exceptions, so a caller
 * gets either a complete vector or none.
 */
#include "independent_readers.h"

#include "slice_fixtures.h"
#include "tool_run.h"

#include "gdcmImageReader.h"
#include "itkByteSwapper.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <hdf5.h>
#include <sstream>
#include <stdexcept>
#include <tiffio.h>

#include <gtest/gtest.h>

namespace {

[[noreturn]] void cannotRead(const std::string& fileName, const std::string& why) {
  throw std::runtime_error("cannot read " + fileName + " independently: " + why);
}

// `count` values of a C type named as the formats name them, from `bytes`.
std::vector<double> valuesOf(const std::string& bytes, std::size_t at, std::size_t count,
                             const std::string& type, bool bigEndian) {
  // The size drives the bounds check and the byte assembly; the two flags choose how the assembled
  // bits become a double.
  struct Kind {
    const char* name;
    std::size_t size;
    bool isSigned;
    bool isFloat;
  };
  static const Kind kinds[] = {{"uint8", 1, false, false},  {"int8", 1, true, false},
                               {"uint16", 2, false, false}, {"int16", 2, true, false},
                               {"uint32", 4, false, false}, {"int32", 4, true, false},
                               {"float32", 4, true, true},  {"float64", 8, true, true}};
  const Kind* kind = nullptr;
  for (const Kind& k : kinds) {
    // A name that matches no row leaves the pointer null. The parsers below rely on this: a type
    // code they don't know gives an empty name, which ends in the exception here.
    kind = type == k.name ? &k : kind;
  }
  // The null test comes first, so the size is read from a real row. Bytes beyond the last value
  // are accepted, and too few are an error.
  if (kind == nullptr || at + count * kind->size > bytes.size()) {
    throw std::runtime_error("no " + type + " data of " + std::to_string(count) + " values");
  }
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t raw = 0;
    for (std::size_t b = 0; b < kind->size; ++b) {
      const auto byte = static_cast<std::uint8_t>(bytes[at + i * kind->size + b]);
      // Assembling by shifts makes the result independent of the host's byte order. For a
      // big-endian uint16 stored as 01 02, the first byte is shifted by 8 bits and the second by
      // 0, giving 258.
      const std::size_t shift = bigEndian ? kind->size - 1 - b : b;
      raw |= std::uint64_t{byte} << (8 * shift);
    }
    if (kind->isFloat && kind->size == 4) {
      float f;
      const auto bits = static_cast<std::uint32_t>(raw);
      // Copies the bit pattern; a cast would convert the integer's value instead.
      std::memcpy(&f, &bits, 4);
      values[i] = f;
    } else if (kind->isFloat) {
      double d;
      std::memcpy(&d, &raw, 8);
      values[i] = d;
    } else if (kind->isSigned) {
      // Flipping the sign bit and then subtracting it extends the sign for any width. For int16
      // FFFE, the flip gives 7FFE, or 32766, and 32766 - 32768 is -2.
      const std::uint64_t sign = std::uint64_t{1} << (8 * kind->size - 1);
      values[i] = static_cast<double>(static_cast<std::int64_t>(raw ^ sign) -
                                      static_cast<std::int64_t>(sign));
    } else {
      values[i] = static_cast<double>(raw);
    }
  }
  return values;
}

std::string folderOf(const std::string& fileName) {
  // Keeps the trailing slash. Without any slash, rfind returns npos, npos + 1 wraps to 0, and the
  // folder is the empty string, so a name appended to it stays relative.
  return fileName.substr(0, fileName.rfind('/') + 1);
}

// The rest of the header line that starts with `key`.
std::string valueAfter(const std::string& header, const std::string& key) {
  // The key must start a line. Callers put a newline before the header so that its very first line
  // can match too.
  const auto at = header.find("\n" + key);
  if (at == std::string::npos) {
    throw std::runtime_error("no " + key + " line");
  }
  const auto start = at + 1 + key.size();
  // When no newline follows, the length is huge and substr stops at the end of the text.
  return header.substr(start, header.find('\n', start) - start);
}

std::size_t product(const std::string& sizes) {
  std::istringstream in(sizes);
  std::size_t count = 1;
  // Stops at the first thing that is not a number; "64 64 3" gives 12288, and an empty text gives
  // 1.
  for (std::size_t size = 0; in >> size;) {
    count *= size;
  }
  return count;
}

std::vector<double> readMetaImage(const std::string& fileName) {
  const std::string file = fileContents(fileName);
  // Offsets found in this copy are one higher than in the file, so the data offset below is looked
  // up in the file itself.
  const std::string header = "\n" + file;
  static const std::pair<const char*, const char*> types[] = {
      {"MET_UCHAR", "uint8"},   {"MET_CHAR", "int8"},     {"MET_USHORT", "uint16"},
      {"MET_SHORT", "int16"},   {"MET_UINT", "uint32"},   {"MET_INT", "int32"},
      {"MET_FLOAT", "float32"}, {"MET_DOUBLE", "float64"}};
  std::string type;
  for (const auto& [met, name] : types) {
    // The row that matches sets the name and later rows keep it.
    type = valueAfter(header, "ElementType = ") == met ? name : type;
  }
  const std::size_t count = product(valueAfter(header, "DimSize = "));
  // Without this exact line the data is taken as little-endian.
  const bool bigEndian = header.find("ByteOrderMSB = True") != std::string::npos;
  const std::string data = valueAfter(header, "ElementDataFile = ");
  if (data == "LOCAL") {
    // The voxels start right after the newline that ends the LOCAL line.
    const auto end = file.find('\n', file.find("ElementDataFile = ")) + 1;
    return valuesOf(file, end, count, type, bigEndian);
  }
  // Any other value names a data file relative to the header's folder, with voxels from its first
  // byte.
  return valuesOf(fileContents(folderOf(fileName) + data), 0, count, type, bigEndian);
}

std::vector<double> readVtk(const std::string& fileName) {
  const std::string file = fileContents(fileName);
  // Stops before the lookup table line, so binary voxels can't be mistaken for header lines.
  const std::string header = "\n" + file.substr(0, file.find("LOOKUP_TABLE"));
  std::istringstream scalars(valueAfter(header, "SCALARS "));
  std::string name, vtkType;
  // The line holds a name and then the type; anything after these two is ignored.
  scalars >> name >> vtkType;
  static const std::pair<const char*, const char*> types[] = {
      {"unsigned_char", "uint8"}, {"char", "int8"},           {"unsigned_short", "uint16"},
      {"short", "int16"},         {"unsigned_int", "uint32"}, {"int", "int32"},
      {"float", "float32"},       {"double", "float64"}};
  std::string type;
  for (const auto& [vtk, ours] : types) {
    type = vtkType == vtk ? ours : type;
  }
  const auto data = file.find('\n', file.find("LOOKUP_TABLE")) + 1;
  // Binary data in legacy VTK files is big-endian on every platform.
  return valuesOf(file, data, product(valueAfter(header, "DIMENSIONS ")), type, true);
}

std::vector<double> readGipl(const std::string& fileName) {
  const std::string file =
      endsWith(fileName, ".gz") ? gunzippedContents(fileName) : fileContents(fileName);
  // Big-endian 16-bit header field. at() throws when the file is too short to hold it.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(file.at(at)) << 8 |
                                 static_cast<std::uint8_t>(file.at(at + 1)));
  };
  static const std::pair<unsigned, const char*> types[] = {
      {8, "uint8"},   {7, "int8"},   {16, "uint16"},  {15, "int16"},
      {31, "uint32"}, {32, "int32"}, {64, "float32"}, {65, "float64"}};
  std::string type;
  for (const auto& [code, name] : types) {
    type = u16(8) == code ? name : type;
  }
  // The voxels follow a 256-byte header that begins with four 16-bit sizes. Starting the product
  // as size_t keeps it from overflowing 32 bits.
  return valuesOf(file, 256, std::size_t{u16(0)} * u16(2) * u16(4) * u16(6), type, true);
}

std::vector<double> readStimulate(const std::string& fileName) {
  const std::string header = "\n" + fileContents(fileName);
  const std::string type = valueAfter(header, "dataType: ");
  // Any type other than BYTE and WORD is read as float32.
  const std::string name = type == "BYTE" ? "uint8" : type == "WORD" ? "int16" : "float32";
  std::string data = valueAfter(header, "stimFileName: ");
  // An absolute data file name is used as it stands; a relative one is resolved against the
  // header's folder.
  data = data.front() == '/' ? data : folderOf(fileName) + data;
  return valuesOf(fileContents(data), 0, product(valueAfter(header, "dim: ")), name, true);
}

std::vector<double> readBioRad(const std::string& fileName) {
  const std::string file = fileContents(fileName);
  // Little-endian here, unlike the GIPL fields: bytes 00 02 give 512.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(file.at(at)) |
                                 static_cast<std::uint8_t>(file.at(at + 1)) << 8);
  };
  // The voxels start after a 76-byte header. A 1 at offset 14 means one byte per voxel; any other
  // value is read as two.
  return valuesOf(file, 76, std::size_t{u16(0)} * u16(2) * u16(4),
                  u16(14) == 1 ? "uint8" : "uint16", false);
}

std::vector<double> readHdf5(const std::string& fileName) {
  const hid_t file = H5Fopen(fileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  // Each step runs only if the one before it gave a valid handle, and -1 passes a failure down to
  // the count, so one check at the end covers them all.
  const hid_t voxels = file < 0 ? -1 : H5Dopen2(file, "/ITKImage/0/VoxelData", H5P_DEFAULT);
  const hid_t space = voxels < 0 ? -1 : H5Dget_space(voxels);
  const hssize_t count = space < 0 ? -1 : H5Sget_simple_extent_npoints(space);
  std::vector<double> values(count > 0 ? static_cast<std::size_t>(count) : 0);
  // Asking for native doubles makes HDF5 convert from the stored type and byte order, which is why
  // valuesOf isn't needed.
  const bool read = count > 0 && H5Dread(voxels, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                         values.data()) >= 0;
  // The handles are closed before the failure is raised, because cannotRead throws and would skip
  // the closing.
  if (space >= 0) {
    H5Sclose(space);
  }
  if (voxels >= 0) {
    H5Dclose(voxels);
  }
  if (file >= 0) {
    H5Fclose(file);
  }
  if (!read) {
    cannotRead(fileName, "HDF5 read no voxel dataset");
  }
  return values;
}

std::vector<double> readTiff(const std::string& fileName) {
  TIFF* const file = TIFFOpen(fileName.c_str(), "r");
  if (file == nullptr) {
    cannotRead(fileName, "libtiff cannot open it");
  }
  std::vector<double> values;
  // Each TIFF directory is one plane, appended in file order. TIFFOpen has already loaded the
  // first, so the body runs before TIFFReadDirectory moves on.
  do {
    std::uint32_t width = 0, height = 0;
    // TIFFGetField leaves its target alone when the tag is absent, so a file without a sample
    // format counts as unsigned.
    std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(file, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(file, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(file, TIFFTAG_SAMPLEFORMAT, &format);
    const std::string type = format == SAMPLEFORMAT_IEEEFP ? "float" + std::to_string(bits)
                             : format == SAMPLEFORMAT_INT  ? "int" + std::to_string(bits)
                                                           : "uint" + std::to_string(bits);
    std::string page(TIFFScanlineSize64(file) * height, '\0');
    for (std::uint32_t row = 0; row < height; ++row) {
      if (TIFFReadScanline(file, page.data() + row * TIFFScanlineSize64(file), row, 0) < 0) {
        // Closed here because cannotRead doesn't return.
        TIFFClose(file);
        cannotRead(fileName, "libtiff cannot read row " + std::to_string(row));
      }
    }
    // libtiff has already swapped the samples to the host's byte order, so that order is passed on
    // rather than the file's.
    const auto plane = valuesOf(page, 0, std::size_t{width} * height, type,
                                itk::ByteSwapper<int>::SystemIsBigEndian());
    values.insert(values.end(), plane.begin(), plane.end());
  } while (TIFFReadDirectory(file) != 0);
  TIFFClose(file);
  return values;
}

std::vector<double> readDicom(const std::string& fileName) {
  gdcm::ImageReader reader;
  reader.SetFileName(fileName.c_str());
  if (!reader.Read()) {
    cannotRead(fileName, "GDCM cannot read it");
  }
  const gdcm::Image& image = reader.GetImage();
  std::string bytes(image.GetBufferLength(), '\0');
  image.GetBuffer(bytes.data());
  const gdcm::PixelFormat format = image.GetPixelFormat();
  // A non-zero pixel representation means signed, so 16 allocated bits give "int16" or "uint16".
  const std::string type = std::string(format.GetPixelRepresentation() ? "int" : "uint") +
                           std::to_string(format.GetBitsAllocated());
  const unsigned* dims = image.GetDimensions();
  return valuesOf(bytes, 0, std::size_t{dims[0]} * dims[1] * dims[2], type,
                  itk::ByteSwapper<int>::SystemIsBigEndian());
}

// What `command` leaves in `scratch`: little-endian float64 values, after
// the first `end` where one is given.
std::vector<double> readThrough(const std::string& command, const std::string& scratch,
                                const std::string& end) {
  // A non-zero status throws before the scratch file is looked at.
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
  const std::string bytes = fileContents(scratch);
  // With an empty `end` the values start at byte 0. NRRD output has a text header closed by a
  // blank line, so its values start after the first two newlines in a row.
  const std::size_t skip = end.empty() ? 0 : bytes.find(end) + end.size();
  return valuesOf(bytes, skip, (bytes.size() - skip) / 8, "float64", false);
}

} // namespace

// The `scratch` file is used by the two command routes alone; the others ignore it. Suffixes are
// compared as written, and one that no branch knows throws at the end.
std::vector<double> readIndependently(const std::string& fileName, const std::string& scratch) {
  if (endsWith(fileName, ".nii") || endsWith(fileName, ".nii.gz") || endsWith(fileName, ".hdr")) {
    // nibabel's arrays run x first in Fortran order, as ITK's buffers do.
    return readThrough("/usr/bin/python3 -c 'import sys, nibabel, numpy; "
                       "numpy.asarray(nibabel.load(sys.argv[1]).dataobj, dtype=\"<f8\")"
                       ".ravel(order=\"F\").tofile(sys.argv[2])' '" +
                           fileName + "' '" + scratch + "'",
                       scratch, "");
  }
  if (endsWith(fileName, ".nrrd") || endsWith(fileName, ".nhdr")) {
    // The first command converts to double, whatever the stored type; the second writes that raw
    // and little-endian, the layout readThrough expects.
    return readThrough("teem-unu convert -t double -i '" + fileName +
                           "' | teem-unu save -f nrrd -e raw -en little -o '" + scratch + "'",
                       scratch, "\n\n");
  }
  if (endsWith(fileName, ".mha") || endsWith(fileName, ".mhd")) {
    return readMetaImage(fileName);
  }
  if (endsWith(fileName, ".vtk")) {
    return readVtk(fileName);
  }
  if (endsWith(fileName, ".gipl") || endsWith(fileName, ".gipl.gz")) {
    return readGipl(fileName);
  }
  if (endsWith(fileName, ".spr")) {
    return readStimulate(fileName);
  }
  if (endsWith(fileName, ".pic")) {
    return readBioRad(fileName);
  }
  if (endsWith(fileName, ".h5")) {
    return readHdf5(fileName);
  }
  if (endsWith(fileName, ".tif") || endsWith(fileName, ".lsm")) {
    return readTiff(fileName);
  }
  if (endsWith(fileName, ".dcm")) {
    return readDicom(fileName);
  }
  throw std::runtime_error("no independent reader for " + fileName);
}
