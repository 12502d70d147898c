#include "handlers/HDF5ImageIO.h"

#include "common/refusals.h"
#include "process/worker_pool.h"
#include "writing/deflate_block.h"
#include "writing/slab_output.h"

#include <H5Cpp.h>
#include <algorithm>
#include <fcntl.h>
#include <hdf5.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace lamello {
namespace {

// The files HDF5 has open, by their identifiers. Another thread's handler
// may close one while they are listed: HDF5 then says "invalid file
// identifier", which is no failure of this one.
std::vector<hid_t> openFiles() {
  std::vector<hid_t> files;
  H5E_BEGIN_TRY {
    const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    files.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    const ssize_t listed = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, files.size(), files.data());
    files.resize(listed > 0 ? std::min(files.size(), static_cast<std::size_t>(listed)) : 0);
  }
  H5E_END_TRY;
  H5Eclear2(H5E_DEFAULT);
  return files;
}

// The handler keeps its file to itself: it is the one of `fileName` that was
// not open `before` it. Only the thread that reads headers opens slices, so
// no other opens one meanwhile; a series may name the same file twice, and
// another handler's file of that name is another's to close.
hid_t fileOpenedSince(const std::vector<hid_t>& before, const std::string& fileName) {
  hid_t found = H5I_INVALID_HID;
  for (const hid_t file : openFiles()) {
    if (std::find(before.begin(), before.end(), file) != before.end()) {
      continue;
    }
    H5E_BEGIN_TRY {
      const ssize_t length = H5Fget_name(file, nullptr, 0);
      std::string name(length > 0 ? static_cast<std::size_t>(length) + 1 : 0, '\0');
      if (length > 0 && H5Fget_name(file, name.data(), name.size()) == length) {
        name.pop_back();
        found = name == fileName ? file : found;
      }
    }
    H5E_END_TRY;
    if (found >= 0) {
      break;
    }
  }
  H5Eclear2(H5E_DEFAULT);
  return found;
}

// The output file: no other handler opens one of its name.
hid_t outputFile(const std::string& fileName) {
  return fileOpenedSince({}, fileName);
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

// The HDF5 type of voxels of `type` as the buffer holds them; none for the
// types lamello does not read raw.
hid_t nativeType(itk::IOComponentEnum type) {
  switch (type) {
  case itk::IOComponentEnum::UCHAR:
    return H5T_NATIVE_UCHAR;
  case itk::IOComponentEnum::CHAR:
    return H5T_NATIVE_SCHAR;
  case itk::IOComponentEnum::USHORT:
    return H5T_NATIVE_USHORT;
  case itk::IOComponentEnum::SHORT:
    return H5T_NATIVE_SHORT;
  case itk::IOComponentEnum::UINT:
    return H5T_NATIVE_UINT;
  case itk::IOComponentEnum::INT:
    return H5T_NATIVE_INT;
  case itk::IOComponentEnum::FLOAT:
    return H5T_NATIVE_FLOAT;
  case itk::IOComponentEnum::DOUBLE:
    return H5T_NATIVE_DOUBLE;
  default:
    return H5I_INVALID_HID;
  }
}

} // namespace

// As the library decides, on one open instead of two: a file HDF5 opens
// that holds the group "ITKImage".
bool HDF5ImageIO::CanReadFile(const char* fileName) {
  closeCheckedFile();
  H5E_BEGIN_TRY {
    checkedFile_ = H5Fopen(fileName, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (checkedFile_ >= 0 && H5Lexists(checkedFile_, "ITKImage", H5P_DEFAULT) <= 0) {
      closeCheckedFile();
    }
  }
  H5E_END_TRY;
  // The failed check's records stay on this thread's error stack, which
  // H5E_BEGIN_TRY only silences: a worker that lives to the end of the run
  // would keep HDF5 from closing ("infinite loop closing library").
  H5Eclear2(H5E_DEFAULT);
  return checkedFile_ >= 0;
}

void HDF5ImageIO::closeCheckedFile() {
  if (checkedFile_ >= 0) {
    H5Fclose(checkedFile_);
    checkedFile_ = -1;
  }
}

void HDF5ImageIO::ReadImageInformation() {
  raw_.reset();
  const std::vector<hid_t> before = openFiles();
  readingWith(GetFileName(), [this] { itk::HDF5ImageIO::ReadImageInformation(); });
  closeCheckedFile();
  const hid_t file = fileOpenedSince(before, GetFileName());
  hid_t voxels = H5I_INVALID_HID;
  H5E_BEGIN_TRY {
    voxels = file >= 0 ? H5Dopen2(file, "/ITKImage/0/VoxelData", H5P_DEFAULT) : voxels;
  }
  H5E_END_TRY;
  if (voxels < 0) {
    return;
  }
  const hid_t stored = H5Dget_type(voxels);
  const hid_t wanted = nativeType(GetComponentType());
  const hid_t layout = H5Dget_create_plist(voxels);
  const hid_t space = H5Dget_space(voxels);
  const auto imageBytes = static_cast<std::uint64_t>(GetImageSizeInBytes());
  void* handle = nullptr;
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  std::vector<hsize_t> sides(rank > 0 ? static_cast<std::size_t>(rank) : 0);
  // The descriptor of the POSIX driver, which the library opens files with.
  const hid_t access = H5Fget_access_plist(file);
  const bool posix = access >= 0 && H5Pget_driver(access) == H5FD_SEC2;
  if (access >= 0) {
    H5Pclose(access);
  }
  if (stored < 0 || wanted < 0 || H5Tequal(stored, wanted) <= 0 || layout < 0 || rank <= 0 ||
      H5Sget_simple_extent_dims(space, sides.data(), nullptr) != rank || !posix ||
      H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    sides.clear();
  }
  const int filters = layout >= 0 ? H5Pget_nfilters(layout) : -1;
  const bool deflated = filters == 1 && H5Pget_filter2(layout, 0, nullptr, nullptr, nullptr, 0,
                                                       nullptr, nullptr) == H5Z_FILTER_DEFLATE;
  RawVoxels raw{handle != nullptr ? *static_cast<int*>(handle) : -1, deflated, {}};
  if (!sides.empty() && H5Pget_layout(layout) == H5D_CONTIGUOUS && filters == 0) {
    const haddr_t offset = H5Dget_offset(voxels);
    if (offset != HADDR_UNDEF && H5Dget_storage_size(voxels) == imageBytes) {
      raw.pieces.push_back({offset, imageBytes, 0, imageBytes});
    }
  } else if (!sides.empty() && H5Pget_layout(layout) == H5D_CHUNKED && (filters == 0 || deflated)) {
    // Chunks of whole rows that tile the image, as the library writes a
    // compressed slice: each one a run of the image's bytes.
    std::vector<hsize_t> chunk(sides.size());
    const bool bands = H5Pget_chunk(layout, rank, chunk.data()) == rank && chunk[0] > 0 &&
                       sides[0] % chunk[0] == 0 &&
                       std::equal(chunk.begin() + 1, chunk.end(), sides.begin() + 1);
    const std::uint64_t rowBytes = imageBytes / std::max<hsize_t>(1, sides[0]);
    std::vector<hsize_t> at(sides.size());
    for (at[0] = 0; bands && at[0] < sides[0]; at[0] += chunk[0]) {
      unsigned mask = 0;
      haddr_t offset = HADDR_UNDEF;
      hsize_t bytes = 0;
      if (H5Dget_chunk_info_by_coord(voxels, at.data(), &mask, &offset, &bytes) < 0 || mask != 0 ||
          offset == HADDR_UNDEF || (!deflated && bytes != chunk[0] * rowBytes)) {
        raw.pieces.clear();
        break;
      }
      raw.pieces.push_back({offset, bytes, at[0] * rowBytes, chunk[0] * rowBytes});
    }
  }
  if (!raw.pieces.empty()) {
    raw_ = std::move(raw);
  }
  if (stored >= 0) {
    H5Tclose(stored);
  }
  if (layout >= 0) {
    H5Pclose(layout);
  }
  if (space >= 0) {
    H5Sclose(space);
  }
  H5Dclose(voxels);
}

void HDF5ImageIO::Read(void* buffer) {
  const std::uint64_t imageBytes =
      GetIORegion().GetNumberOfPixels() * GetNumberOfComponents() * GetComponentSize();
  // The library reads what the pieces do not give whole, and says what is
  // wrong with a damaged slice in its words.
  if (!raw_ || imageBytes != static_cast<std::uint64_t>(GetImageSizeInBytes()) ||
      !readPieces(static_cast<char*>(buffer))) {
    readingWith(GetFileName(), [this, buffer] { itk::HDF5ImageIO::Read(buffer); });
  }
}

bool HDF5ImageIO::readPieces(char* image) const {
  std::vector<char> stored;
  for (const RawVoxels::Piece& piece : raw_->pieces) {
    stored.resize(raw_->deflated ? piece.bytes : 0);
    char* const bytes = raw_->deflated ? stored.data() : image + piece.at;
    for (std::uint64_t done = 0; done < piece.bytes;) {
      const ssize_t got = ::pread(raw_->descriptor, bytes + done, piece.bytes - done,
                                  static_cast<off_t>(piece.offset + done));
      if (got <= 0) {
        return false;
      }
      done += static_cast<std::uint64_t>(got);
    }
    uLongf length = piece.size;
    if (raw_->deflated &&
        (::uncompress(reinterpret_cast<Bytef*>(image + piece.at), &length,
                      reinterpret_cast<const Bytef*>(stored.data()), stored.size()) != Z_OK ||
         length != piece.size)) {
      return false;
    }
  }
  return true;
}

HDF5ImageIO::~HDF5ImageIO() {
  closeCheckedFile();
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
    voxels_ = H5Dopen2(outputFile(fileName), "/ITKImage/0/VoxelData", H5P_DEFAULT);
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
  const std::size_t planeBytes = width * height * GetComponentSize();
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
      refuseMuted(outputFile(fileName), fileName,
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
    if (isGreyVolume(*this)) {
      writeChunks(buffer);
    } else {
      itk::HDF5ImageIO::Write(buffer);
    }
  } catch (const H5::Exception& error) {
    refuseMuted(outputFile(fileName), fileName, error.getFuncName() + ": " + error.getDetailMsg());
  }
  const hid_t file = outputFile(fileName);
  if (file != H5I_INVALID_HID && H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) {
    refuseMuted(file, fileName, "flushing the file failed");
  }
}

} // namespace lamello
