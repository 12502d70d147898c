// The codec floor: decodes every slice with the codec library alone (libpng,
// libjpeg, libtiff or GDCM) straight into one preallocated volume buffer, then writes
// the buffer once. What lamello costs beyond this is ITK's and ours.
//   codec_floor png|jpg|tif|dcm directory first last side output.raw
// reads directory/s00001.png (or .jpg, .tif, .dcm) onward, as make_bench_series
// names them.

#include <cstdio>
#include <gdcmImageReader.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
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
  bool ok = true;
  for (unsigned row = 0; row < side && ok; ++row) {
    ok = TIFFReadScanline(tiff, plane + std::size_t(row) * side, row, 0) == 1;
  }
  TIFFClose(tiff);
  return ok;
}

bool decodeDicom(const char* name, std::uint8_t* plane, unsigned side) {
  gdcm::ImageReader reader;
  reader.SetFileName(name);
  if (!reader.Read()) {
    return false;
  }
  const gdcm::Image& image = reader.GetImage();
  return image.GetBufferLength() == std::size_t(side) * side &&
         image.GetBuffer(reinterpret_cast<char*>(plane));
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 7) {
    std::cerr << "usage: " << argv[0] << " png|jpg|tif|dcm directory first last side output.raw"
              << std::endl;
    return EXIT_FAILURE;
  }
  const std::string kind = argv[1];
  const int first = std::atoi(argv[3]), last = std::atoi(argv[4]);
  const unsigned side = static_cast<unsigned>(std::atoi(argv[5]));
  const std::size_t planeBytes = std::size_t(side) * side;
  std::vector<std::uint8_t> volume(planeBytes * std::size_t(last - first + 1));
  const auto decode = kind == "png"   ? decodePng
                      : kind == "jpg" ? decodeJpeg
                      : kind == "tif" ? decodeTiff
                                      : decodeDicom;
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
