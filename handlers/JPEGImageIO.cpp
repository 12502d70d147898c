#include "handlers/JPEGImageIO.h"

#include "common/refusals.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

namespace lamello {
namespace {

// An error manager that returns to the caller instead of exiting, keeping
// the words of the error, and of the first warning that data was lost.
struct ReturningErrors {
  struct jpeg_error_mgr library;
  std::jmp_buf back;
  char error[JMSG_LENGTH_MAX];
  char dataLoss[JMSG_LENGTH_MAX];
};

void returnOnError(j_common_ptr info) {
  auto* errors = reinterpret_cast<ReturningErrors*>(info->err);
  (*info->err->format_message)(info, errors->error);
  std::longjmp(errors->back, 1);
}

bool losesData(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC ||
         code == JWRN_HUFF_BAD_CODE;
}

void keepDataLoss(j_common_ptr info, int level) {
  auto* errors = reinterpret_cast<ReturningErrors*>(info->err);
  if (level < 0) {
    ++errors->library.num_warnings;
    if (errors->dataLoss[0] == '\0' && losesData(errors->library.msg_code)) {
      (*info->err->format_message)(info, errors->dataLoss);
    }
  }
}

void stayQuiet(j_common_ptr) {}

void returnOnErrors(struct jpeg_decompress_struct& info, ReturningErrors& errors) {
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = returnOnError;
  errors.library.emit_message = keepDataLoss;
  errors.library.output_message = stayQuiet;
  errors.error[0] = errors.dataLoss[0] = '\0';
}

// Plain C data only between setjmp and longjmp.
bool headerReadable(std::FILE* file) {
  struct jpeg_decompress_struct info;
  ReturningErrors errors;
  returnOnErrors(info, errors);
  volatile bool readable = false;
  if (setjmp(errors.back) == 0) {
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    readable = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
  }
  jpeg_destroy_decompress(&info);
  return readable;
}

// Whether the end-of-image marker follows the first scan. Markers before the
// scan carry their length, so an EXIF thumbnail's own markers are skipped;
// inside the scan, a 0xFF byte is followed by 0x00 or a restart code, so
// 0xFF 0xD9 there is the end of the image.
bool endsWhole(const std::string& bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  std::size_t at = 2;
  while (at + 3 < bytes.size()) {
    if (byte(at) != 0xff) {
      return true; // not a marker where one belongs: the decoder will say so
    }
    const unsigned code = byte(at + 1);
    if (code == 0xff) {
      ++at;
    } else if (code == 0x01 || (code >= 0xd0 && code <= 0xd7)) {
      at += 2;
    } else if (code == 0xda) {
      return bytes.find("\xff\xd9", at + 2) != std::string::npos;
    } else {
      at += 2 + (byte(at + 2) << 8 | byte(at + 3));
    }
  }
  return false;
}

// The size the decode must have, from the header read before.
struct Expected {
  JDIMENSION width;
  JDIMENSION height;
  int components;
};

enum class Decode { done, failed, otherImage };

// Decodes `bytes` into `buffer` as ITK's handler does (the library's default
// output, row by row from the top). Plain C data only between setjmp and
// longjmp.
Decode decode(const std::string& bytes, JSAMPLE* buffer, Expected expected,
              ReturningErrors& errors) {
  struct jpeg_decompress_struct info;
  returnOnErrors(info, errors);
  volatile Decode result = Decode::failed;
  if (setjmp(errors.back) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    if (info.output_width != expected.width || info.output_height != expected.height ||
        info.output_components != expected.components) {
      result = Decode::otherImage;
    } else {
      const std::size_t rowBytes = std::size_t{info.output_width} * info.output_components;
      while (info.output_scanline < info.output_height) {
        JSAMPROW row = buffer + rowBytes * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
      }
      jpeg_finish_decompress(&info);
      result = Decode::done;
    }
  }
  jpeg_destroy_decompress(&info);
  return result;
}

} // namespace

bool JPEGImageIO::CanReadFile(const char* fileName) {
  if (HasSupportedReadExtension(fileName)) {
    std::FILE* const file = std::fopen(fileName, "rb");
    const bool readable = file != nullptr && headerReadable(file);
    if (file != nullptr) {
      std::fclose(file);
    }
    if (!readable) {
      return false;
    }
  }
  return itk::JPEGImageIO::CanReadFile(fileName);
}

void JPEGImageIO::Read(void* buffer) {
  std::ifstream in(GetFileName(), std::ios::binary);
  if (!in) {
    refuseSlice(GetFileName(), std::string("cannot be opened: ") + std::strerror(errno));
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!endsWhole(bytes)) {
    refuseSlice(GetFileName(), "is cut short: it has no end-of-image marker after its scan");
  }
  ReturningErrors errors;
  const Expected expected{static_cast<JDIMENSION>(GetDimensions(0)),
                          static_cast<JDIMENSION>(GetDimensions(1)),
                          static_cast<int>(GetNumberOfComponents())};
  switch (decode(bytes, static_cast<JSAMPLE*>(buffer), expected, errors)) {
  case Decode::otherImage:
    refuseChangedSlice(GetFileName());
  case Decode::failed:
    refuseSlice(GetFileName(), std::string("is damaged: libjpeg: ") + errors.error);
  case Decode::done:
    break;
  }
  if (errors.dataLoss[0] != '\0') {
    refuseSlice(GetFileName(), std::string("is damaged: libjpeg: ") + errors.dataLoss);
  }
}

} // namespace lamello
