#include "JPEGImageIO.h"

#include "pixel_data_checks.h"
#include "scoped_flag.h"

#include <cstdio>
#include <dlfcn.h>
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

} // namespace

void JPEGImageIO::Read(void* buffer) {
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
extern "C" struct jpeg_error_mgr* jpeg_std_error(struct jpeg_error_mgr* errors) {
  using StdError = struct jpeg_error_mgr* (*)(struct jpeg_error_mgr*);
  static const auto library = reinterpret_cast<StdError>(dlsym(RTLD_NEXT, "jpeg_std_error"));
  library(errors);
  [[maybe_unused]] static const bool keptDefault =
      (lamello::libraryEmitMessage = errors->emit_message, true);
  errors->emit_message = lamello::emitMessageKeepingDataLoss;
  return errors;
}
