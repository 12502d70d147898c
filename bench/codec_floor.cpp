// The codec floor: decodes every slice with the codec library alone (libpng,
// libjpeg, libtiff, GDCM or HDF5; a palette table for BMP; the bytes at the
// end of the file for the raw formats) straight into one preallocated volume
// buffer, then writes the buffer once. What lamello costs beyond this is
// ITK's and ours.
//   codec_floor KIND directory first last side output.raw
// reads directory/s00001.KIND onward, as make_bench_series names them, KIND
// one of png jpg tif bmp h5 nii nrrd spr mha vtk dcm.

#include <gdcmImageReader.h>
#include <hdf5.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

bool decodePng(const char* name, std::uint8_t* plane, unsigned side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, name) || image.width != side ||
      image.height != side) {
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  return png_image_finish_read(&image, nullptr, plane, 0, nullptr) != 0;
}

bool decodeJpeg(const char* name, std::uint8_t* plane, unsigned side) {
  FILE* file = std::fopen(name, "rb");
  if (file == nullptr) {
    return false;
  }
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors); // the series is intact: errors end the run
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  const bool fits = info.output_width == side && info.output_height == side;
  while (fits && info.output_scanline < info.output_height) {
    JSAMPROW row = plane + std::size_t(info.output_scanline) * side;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return fits;
}

bool decodeTiff(const char* name, std::uint8_t* plane, unsigned side) {
  TIFF* tiff = TIFFOpen(name, "r");
  if (tiff == nullptr) {
    return false;
  }
  const tmsize_t planeBytes = tmsize_t(side) * side;
  tmsize_t done = 0;
  for (tstrip_t strip = 0; strip < TIFFNumberOfStrips(tiff) && done < planeBytes; ++strip) {
    const tmsize_t read = TIFFReadEncodedStrip(tiff, strip, plane + done, planeBytes - done);
    if (read < 0) {
      break;
    }
    done += read;
  }
  TIFFClose(tiff);
  return done == planeBytes;
}

// The values cast to 8 bits, as lamello casts them.
bool decodeDicom(const char* name, std::uint8_t* plane, unsigned side) {
  gdcm::ImageReader reader;
  reader.SetFileName(name);
  if (!reader.Read()) {
    return false;
  }
  const gdcm::Image& image = reader.GetImage();
  const std::size_t pixels = std::size_t(side) * side;
  if (image.GetBufferLength() == pixels) {
    return image.GetBuffer(reinterpret_cast<char*>(plane));
  }
  std::vector<std::uint16_t> values(pixels);
  if (image.GetBufferLength() != 2 * pixels ||
      !image.GetBuffer(reinterpret_cast<char*>(values.data()))) {
    return false;
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    plane[i] = static_cast<std::uint8_t>(values[i]);
  }
  return true;
}

std::string contents(const std::string& name) {
  std::ifstream file(name, std::ios::binary | std::ios::ate);
  std::string bytes(file ? static_cast<std::size_t>(file.tellg()) : 0, '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The last `side` x `side` bytes of the file: the pixels of the raw formats
// as ITK writes them, after their header.
bool decodeRaw(const char* name, std::uint8_t* plane, unsigned side) {
  const std::string bytes = contents(name);
  const std::size_t planeBytes = std::size_t(side) * side;
  if (bytes.size() < planeBytes) {
    return false;
  }
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(planeBytes), bytes.end(), plane);
  return true;
}

// Stimulate keeps its pixels in the .sdt file beside the .spr header.
bool decodeStimulate(const char* name, std::uint8_t* plane, unsigned side) {
  std::string data = name;
  data.replace(data.size() - 3, 3, "sdt");
  return decodeRaw(name, plane, 0) && decodeRaw(data.c_str(), plane, side);
}

// An 8-bit palette BMP: rows from the bottom up, mapped through the palette.
bool decodeBmp(const char* name, std::uint8_t* plane, unsigned side) {
  const std::string bytes = contents(name);
  const auto at = [&](std::size_t offset) {
    return std::uint32_t(std::uint8_t(bytes[offset])) |
           std::uint32_t(std::uint8_t(bytes[offset + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[offset + 2])) << 16 |
           std::uint32_t(std::uint8_t(bytes[offset + 3])) << 24;
  };
  const std::size_t rowBytes = (side + 3) / 4 * 4;
  if (bytes.size() < 54 || (at(28) & 0xffff) != 8 || at(30) != 0 ||
      bytes.size() < at(10) + rowBytes * side) {
    return false;
  }
  std::uint8_t table[256] = {};
  const std::size_t palette = 14 + at(14);
  for (std::size_t i = 0; i < 256 && palette + 4 * i < at(10); ++i) {
    table[i] = static_cast<std::uint8_t>(bytes[palette + 4 * i]);
  }
  for (std::size_t y = 0; y < side; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + at(10) + rowBytes * (side - 1 - y);
    for (std::size_t x = 0; x < side; ++x) {
      plane[y * side + x] = table[row[x]];
    }
  }
  return true;
}

bool decodeHdf5(const char* name, std::uint8_t* plane, unsigned) {
  const hid_t file = H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) {
    return false;
  }
  const hid_t data = H5Dopen2(file, "/ITKImage/0/VoxelData", H5P_DEFAULT);
  const bool read =
      data >= 0 && H5Dread(data, H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, plane) >= 0;
  if (data >= 0) {
    H5Dclose(data);
  }
  H5Fclose(file);
  return read;
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 7) {
    std::cerr << "usage: " << argv[0] << " KIND directory first last side output.raw" << std::endl;
    return EXIT_FAILURE;
  }
  const std::string kind = argv[1];
  const int first = std::atoi(argv[3]), last = std::atoi(argv[4]);
  const unsigned side = static_cast<unsigned>(std::atoi(argv[5]));
  const std::size_t planeBytes = std::size_t(side) * side;
  std::vector<std::uint8_t> volume(planeBytes * std::size_t(last - first + 1));
  using Decode = bool (*)(const char*, std::uint8_t*, unsigned);
  const std::vector<std::pair<std::string, Decode>> decoders = {
      {"png", decodePng},  {"jpg", decodeJpeg}, {"tif", decodeTiff},      {"dcm", decodeDicom},
      {"bmp", decodeBmp},  {"h5", decodeHdf5},  {"spr", decodeStimulate}, {"nii", decodeRaw},
      {"nrrd", decodeRaw}, {"mha", decodeRaw},  {"vtk", decodeRaw}};
  Decode decode = nullptr;
  for (const auto& [name, decoder] : decoders) {
    decode = name == kind ? decoder : decode;
  }
  if (decode == nullptr) {
    std::cerr << "no such kind: " << kind << std::endl;
    return EXIT_FAILURE;
  }
  for (int z = first; z <= last; ++z) {
    char number[16];
    std::snprintf(number, sizeof number, "/s%05d.", z);
    const std::string name = argv[2] + (number + kind);
    if (!decode(name.c_str(), volume.data() + planeBytes * std::size_t(z - first), side)) {
      std::cerr << "cannot decode " << name << std::endl;
      return EXIT_FAILURE;
    }
  }
  FILE* out = std::fopen(argv[6], "wb");
  if (out == nullptr || std::fwrite(volume.data(), 1, volume.size(), out) != volume.size() ||
      std::fclose(out) != 0) {
    std::cerr << "cannot write " << argv[6] << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
