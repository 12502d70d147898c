#include "handlers/HDF5ImageIO.h"

#include "common/refusals.h"
#include "process/worker_pool.h"
#include "writing/deflate_block.h"
#include "writing/slab_output.h"

#include <H5Cpp.h>
#include <fcntl.h>
#include <hdf5.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace lamello {
namespace {

// The handler keeps its file to itself; HDF5 lists the files it has open.
hid_t openFile(const std::string& fileName) {
  const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
  std::vector<hid_t> files(count > 0 ? static_cast<std::size_t>(count) : 0);
  H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, files.size(), files.data());
  for (const hid_t file : files) {
    std::string name(static_cast<std::size_t>(H5Fget_name(file, nullptr, 0)) + 1, '\0');
    H5Fget_name(file, name.data(), name.size());
    name.pop_back();
    if (name == fileName) {
      return file;
    }
  }
  return H5I_INVALID_HID;
}

// The handler's destructor closes the file, and throws from there, ending
// the process, when HDF5 cannot write what it still holds. Once the output
// is refused, what is left goes to /dev/null, so that the close succeeds.
[[noreturn]] void refuseMuted(hid_t file, const std::string& fileName, const std::string& why) {
  void* handle = nullptr;
  if (file != H5I_INVALID_HID && H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle) {
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(nowhere, *static_cast<int*>(handle));
    ::close(nowhere);
  }
  refuseOutput(fileName, "could not be written by HDF5: " + why);
}

// HDF5 prints its error stack to standard error by itself, and the C++
// layer's exception keeps only the outermost call ("H5Dread failed"). While
// a slice is read, HDF5's printer is replaced by one that keeps the deepest
// entry of the stack, where HDF5 says what it found wrong ("inflate()
// failed"), for the refusal.
herr_t keepDeepestError(hid_t stack, void* deepest) {
  H5Ewalk2(
      stack, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* entry, void* text) {
        *static_cast<std::string*>(text) = std::string(entry->func_name) + ": " + entry->desc;
        return herr_t{0};
      },
      deepest);
  return 0;
}

template <typename Call> void readingWith(const std::string& fileName, Call&& call) {
  H5E_auto2_t printer = nullptr;
  void* printerData = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &printer, &printerData);
  std::string deepest;
  H5Eset_auto2(H5E_DEFAULT, keepDeepestError, &deepest);
  struct Restore {
    H5E_auto2_t printer;
    void* data;
    ~Restore() { H5Eset_auto2(H5E_DEFAULT, printer, data); }
  } restore{printer, printerData};
  try {
    call();
  } catch (const H5::Exception& error) {
    refuseSlice(fileName, "could not be read by HDF5: " + error.getFuncName() + ": " +
                              error.getDetailMsg() + (deepest.empty() ? "" : "; " + deepest));
  }
}

} // namespace

void HDF5ImageIO::ReadImageInformation() {
  readingWith(GetFileName(), [this] { itk::HDF5ImageIO::ReadImageInformation(); });
}

void HDF5ImageIO::Read(void* buffer) {
  readingWith(GetFileName(), [this, buffer] { itk::HDF5ImageIO::Read(buffer); });
}

HDF5ImageIO::~HDF5ImageIO() {
  if (voxels_ >= 0) {
    H5Dclose(voxels_);
  }
}

void HDF5ImageIO::writeChunks(const void* slab) {
  const itk::ImageIORegion& region = GetIORegion();
  const std::string fileName = GetFileName();
  const hsize_t width = GetDimensions(0);
  const hsize_t height = GetDimensions(1);
  const std::uint64_t first = firstPlaneOfSlab(*this);
  if (first == 0) {
    if (voxels_ >= 0) {
      H5Dclose(voxels_);
      voxels_ = H5I_INVALID_HID;
    }
    // The file, its meta-data and the empty voxel dataset, as the library
    // makes them.
    itk::HDF5ImageIO::WriteImageInformation();
    voxels_ = H5Dopen2(openFile(fileName), "/ITKImage/0/VoxelData", H5P_DEFAULT);
    const hid_t layout = voxels_ >= 0 ? H5Dget_create_plist(voxels_) : H5I_INVALID_HID;
    hsize_t chunk[3] = {};
    const int filters = layout >= 0 ? H5Pget_nfilters(layout) : -1;
    const bool deflated = filters == 1 && H5Pget_filter2(layout, 0, nullptr, nullptr, nullptr, 0,
                                                         nullptr, nullptr) == H5Z_FILTER_DEFLATE;
    const bool byPlane = layout >= 0 && H5Pget_chunk(layout, 3, chunk) == 3 && chunk[0] == 1 &&
                         chunk[1] == height && chunk[2] == width;
    if (layout >= 0) {
      H5Pclose(layout);
    }
    if (!byPlane || (filters != 0 && !deflated)) {
      refuseOutput(fileName, "could not be written: the library's voxel dataset is not one "
                             "deflated or raw chunk per plane");
    }
    deflated_ = deflated;
    nextPlane_ = 0;
  }
  if (voxels_ < 0 || first != nextPlane_) {
    refuseOutput(fileName, "can be written in planes in order only");
  }
  // Each plane deflated on the compression threads into the zlib stream
  // that HDF5's deflate filter stores, then written in order as stored.
  const std::size_t planes = region.GetSize(2);
  const std::size_t planeBytes = width * height;
  const auto* bytes = static_cast<const std::uint8_t*>(slab);
  std::vector<std::vector<std::uint8_t>> chunks(deflated_ ? planes : 0);
  // One byte each: the threads write them side by side.
  std::vector<char> failed(chunks.size());
  forEachOnThreads(chunks.size(), workerThreads(), [&](std::size_t p) {
    failed[p] = !deflateBlock(bytes + p * planeBytes, planeBytes, nullptr, 0, true, Wrapper::zlib,
                              chunks[p]);
  });
  for (std::size_t p = 0; p < planes; ++p) {
    const hsize_t offset[3] = {nextPlane_ + p, 0, 0};
    const bool raw = !deflated_;
    if ((!raw && failed[p]) ||
        H5Dwrite_chunk(voxels_, H5P_DEFAULT, 0, offset, raw ? planeBytes : chunks[p].size(),
                       raw ? bytes + p * planeBytes : chunks[p].data()) < 0) {
      refuseMuted(openFile(fileName), fileName,
                  "writing plane " + std::to_string(nextPlane_ + p) + " failed");
    }
  }
  nextPlane_ += planes;
}

void HDF5ImageIO::Write(const void* buffer) {
  const std::string fileName = GetFileName();
  // The library's C++ layer throws its own exceptions, which are not
  // std::exceptions and would reach the report without a word.
  try {
    if (isEightBitVolume(*this)) {
      writeChunks(buffer);
    } else {
      itk::HDF5ImageIO::Write(buffer);
    }
  } catch (const H5::Exception& error) {
    refuseMuted(openFile(fileName), fileName, error.getFuncName() + ": " + error.getDetailMsg());
  }
  const hid_t file = openFile(fileName);
  if (file != H5I_INVALID_HID && H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) {
    refuseMuted(file, fileName, "flushing the file failed");
  }
}

} // namespace lamello
