#include "handlers/JPEGImageIO.h"

#include "common/refusals.h"
#include "handlers/scoped_flag.h"
#include "process/replaced_functions.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

namespace lamello {
namespace {

// The first data-loss warning of the decode running on this thread.
thread_local bool watching = false;
thread_local std::string dataLoss;

// libjpeg's default, the same for every error manager.
void (*libraryEmitMessage)(j_common_ptr, int) = nullptr;

bool losesData(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC ||
         code == JWRN_HUFF_BAD_CODE;
}

void emitMessageKeepingDataLoss(j_common_ptr info, int level) {
  if (level < 0 && watching && dataLoss.empty() && losesData(info->err->msg_code)) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    dataLoss = text;
  }
  libraryEmitMessage(info, level);
}

// An error manager that returns to the caller instead of exiting.
struct ReturningErrors {
  struct jpeg_error_mgr library;
  std::jmp_buf back;
};

void returnOnError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ReturningErrors*>(info->err)->back, 1);
}

void stayQuiet(j_common_ptr) {}

// Plain C data only between setjmp and longjmp.
bool headerReadable(std::FILE* file) {
  struct jpeg_decompress_struct info;
  ReturningErrors errors;
  std::memset(&info, 0, sizeof info);
  info.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = returnOnError;
  errors.library.output_message = stayQuiet;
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
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!endsWhole(bytes)) {
    refuseSlice(GetFileName(), "is cut short: it has no end-of-image marker after its scan");
  }
  {
    const ScopedFlag watch(watching);
    dataLoss.clear();
    itk::JPEGImageIO::Read(buffer);
  }
  if (!dataLoss.empty()) {
    refuseSlice(GetFileName(), "is damaged: libjpeg: " + dataLoss);
  }
}

} // namespace lamello

// The handler's error manager lives inside its Read; the one way to see its
// messages is the call that fills it in. Every error manager of the process
// still gets libjpeg's own defaults, and emits through them.
LAMELLO_REPLACES(jpeg_std_error);
extern "C" struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* errors) {
  using StdError = struct jpeg_error_mgr* (*)(struct jpeg_error_mgr*);
  static const auto library = reinterpret_cast<StdError>(dlsym(RTLD_NEXT, "jpeg_std_error"));
  library(errors);
  [[maybe_unused]] static const bool keptDefault =
      (lamello::libraryEmitMessage = errors->emit_message, true);
  errors->emit_message = lamello::emitMessageKeepingDataLoss;
  return errors;
}
