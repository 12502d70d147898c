/*
 * Checks that a NIfTI file holds all its data before the library reads it, and writes 8-bit scalar
 * volumes slab by slab. The slab at plane 0 makes the library write a one-plane volume to a
 * scratch file, whose header is patched to the full plane count and starts the output. Each slab
 * then goes through writeData to either a gzip stream or a plain descriptor, and the one that
 * reaches the last plane closes it. Slabs must therefore arrive in order from plane 0. Other
 * volumes go to the library's writer whole.
 */
#include "NiftiImageIO.h"

#include "pixel_data_checks.h"
#include "refusals.h"

#include "itkMultiThreaderBase.h"
#include "nifti1_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lamello {
namespace {

// The library's handler itself, not the registered one, so that it writes
// the one-plane volume that gives the header the library's way.
class LibraryNifti : public itk::NiftiImageIO {
public:
  using Pointer = itk::SmartPointer<LibraryNifti>;
  itkFactorylessNewMacro(LibraryNifti);
};

// What the library's writer deflates with: zlib's default.
constexpr int gzipLevel = 6;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Where the files of a NIfTI output go, by the name it was given.
struct NiftiFiles {
  std::string header;
  std::string data; // the header's file for .nii
  bool gzipped = false;
};

// "a.nii.gz" names one gzipped file for both parts; "a.img.gz" and "a.hdr.gz" both give "a.hdr.gz"
// and "a.img.gz".
std::optional<NiftiFiles> filesOf(const std::string& name) {
  const bool gzipped = endsWith(name, ".gz");
  const std::string plain = gzipped ? name.substr(0, name.size() - 3) : name;
  const std::string gz = gzipped ? ".gz" : "";
  // For a name under four characters the subtraction wraps and this is the whole name; it is used
  // only once a four-character suffix has matched.
  const std::string base = plain.substr(0, plain.size() - 4);
  if (endsWith(plain, ".nii")) {
    return NiftiFiles{name, name, gzipped};
  }
  if (endsWith(plain, ".hdr") || endsWith(plain, ".img")) {
    return NiftiFiles{base + ".hdr" + gz, base + ".img" + gz, gzipped};
  }
  return std::nullopt;
}

std::string readWhole(const std::string& fileName) {
  // A file that cannot be opened reads as empty, which writeHeader refuses by its size.
  std::ifstream in(fileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes `bytes` to a new file, gzipped when asked.
void writeFile(const std::string& fileName, const std::string& bytes, bool gzipped) {
  if (gzipped) {
    ParallelGzip gzip(fileName, gzipLevel, 1);
    gzip.write(bytes.data(), bytes.size());
    gzip.finish();
    return;
  }
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the last bytes, so the stream is tested only afterwards.
  out.close();
  if (!out) {
    throw std::runtime_error("could not be written");
  }
}

} // namespace

NiftiImageIO::~NiftiImageIO() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void NiftiImageIO::Read(void* buffer) {
  // The 0 asks for the header without the pixel data.
  const std::unique_ptr<nifti_image, void (*)(nifti_image*)> header(
      nifti_image_read(GetFileName(), 0), nifti_image_free);
  // A header the library cannot read, or NIfTI's text form, is left to the
  // handler, which refuses both.
  if (header && header->iname != nullptr && header->nifti_type != NIFTI_FTYPE_ASCII) {
    const std::string dataFile = header->iname;
    // A negative offset counts as 0, since it would wrap to a huge unsigned value.
    const std::uintmax_t offset = header->iname_offset > 0 ? header->iname_offset : 0;
    requireDataAfter(dataFile, offset, nifti_get_volsize(header.get()),
                     nifti_is_gzfile(dataFile.c_str()) != 0);
  }
  itk::NiftiImageIO::Read(buffer);
}

bool NiftiImageIO::writesSlabs() const {
  // Write asks this again for each slab, so both paths follow one rule, and writeHeader can rely
  // on filesOf having a value.
  return GetNumberOfDimensions() == 3 && GetNumberOfComponents() == 1 &&
         GetComponentType() == itk::IOComponentEnum::UCHAR &&
         GetPixelType() == itk::IOPixelEnum::SCALAR && filesOf(GetFileName()).has_value();
}

bool NiftiImageIO::CanStreamWrite() {
  return writesSlabs();
}

void NiftiImageIO::writeHeader(const std::uint8_t* firstPlane) {
  const NiftiFiles files = *filesOf(GetFileName());
  const bool single = files.header == files.data;
  // The one-plane volume goes beside the output: in its staging folder, or,
  // for an output that is not a regular file, in the temporary folder.
  std::string folder = GetFileName();
  // "out/a.nii" gives "out", and "a.nii" gives the current folder.
  folder = folder.find('/') == std::string::npos ? "." : folder.substr(0, folder.rfind('/'));
  struct stat status {};
  if (::stat(GetFileName(), &status) == 0 && !S_ISREG(status.st_mode)) {
    const char* temporary = std::getenv("TMPDIR");
    folder = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  }
  std::string scratch = folder + "/.lamello-nifti-XXXXXX" + (single ? ".nii" : ".hdr");
  // The 4 is the length of ".nii" or ".hdr", which mkstemps keeps while it fills in the X's. The
  // suffix tells the library whether to write one file or a pair.
  const int made = ::mkstemps(scratch.data(), 4);
  if (made < 0) {
    refuseOutput(GetFileName(), "could not be written: no room for its header beside it: " +
                                    std::string(std::strerror(errno)));
  }
  ::close(made);
  const std::string scratchData = single ? scratch : scratch.substr(0, scratch.size() - 4) + ".img";
  std::string header;
  try {
    const auto library = LibraryNifti::New();
    library->SetNumberOfDimensions(3);
    for (unsigned d = 0; d < 3; ++d) {
      // A depth of 1 lets the library write from the first plane alone; the other geometry and the
      // metadata are the volume's, so the header fields come out alike.
      library->SetDimensions(d, d == 2 ? 1 : GetDimensions(d));
      library->SetSpacing(d, GetSpacing(d));
      library->SetOrigin(d, GetOrigin(d));
      library->SetDirection(d, GetDirection(d));
    }
    library->SetPixelType(GetPixelType());
    library->SetComponentType(GetComponentType());
    library->SetNumberOfComponents(1);
    library->SetMetaDataDictionary(GetMetaDataDictionary());
    library->SetUseCompression(false);
    library->SetFileName(scratch);
    itk::ImageIORegion plane(3);
    for (unsigned d = 0; d < 3; ++d) {
      plane.SetIndex(d, 0);
      plane.SetSize(d, library->GetDimensions(d));
    }
    library->SetIORegion(plane);
    library->Write(firstPlane);
    header = readWhole(scratch);
  } catch (...) {
    ::unlink(scratch.c_str());
    ::unlink(scratchData.c_str());
    throw;
  }
  ::unlink(scratch.c_str());
  ::unlink(scratchData.c_str());
  // 348 bytes is the size of a NIfTI-1 header; the fixed offsets used below all lie within it.
  if (header.size() < 348) {
    refuseOutput(GetFileName(), "could not be written: the NIfTI library wrote no header");
  }
  if (single) {
    // The float at byte 108 says where the data starts. Cutting there drops the scratch plane's
    // pixels but keeps header extensions; a .hdr file holds no pixels to cut.
    float offset = 0;
    std::memcpy(&offset, header.data() + 108, sizeof offset);
    header.resize(std::min<std::size_t>(header.size(), static_cast<std::size_t>(offset)));
  }
  // dim[0] and dim[3], in the byte order the header was written in; the
  // library drops a last size of 1 from dim[0].
  std::int32_t sizeOfHeader = 0;
  // The header starts with its own size, so any value but 348 means the other byte order.
  std::memcpy(&sizeOfHeader, header.data(), sizeof sizeOfHeader);
  const bool swapped = sizeOfHeader != 348;
  const auto putShort = [&](std::size_t at, std::uint64_t value) {
    // The field is a signed 16-bit number: 40000 would read back as -25536. The refusal comes
    // before the output is opened.
    if (value > 32767) {
      refuseOutput(GetFileName(), "cannot hold " + std::to_string(value) + " planes");
    }
    const auto v = static_cast<std::uint16_t>(value);
    // 300 planes, 0x012c, put 2c at byte 46 and 01 at 47, or the reverse when swapped.
    header[at + (swapped ? 1 : 0)] = static_cast<char>(v & 0xff);
    header[at + (swapped ? 0 : 1)] = static_cast<char>(v >> 8);
  };
  putShort(40, 3);
  putShort(46, GetDimensions(2));
  const unsigned threads = std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  try {
    if (single) {
      if (files.gzipped) {
        gzip_ = std::make_unique<ParallelGzip>(files.data, gzipLevel, threads);
      } else {
        fd_ = ::open(files.data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      }
    } else {
      writeFile(files.header, header, files.gzipped);
      // The header of a pair is already in its own file; emptied, it adds nothing to the .img
      // file, which starts with pixels.
      header.clear();
      if (files.gzipped) {
        gzip_ = std::make_unique<ParallelGzip>(files.data, gzipLevel, threads);
      } else {
        fd_ = ::open(files.data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      }
    }
  } catch (const std::runtime_error& error) {
    refuseOutput(files.header, error.what());
  }
  if (!gzip_ && fd_ < 0) {
    refuseOutput(files.data, "cannot be opened for writing: " + std::string(std::strerror(errno)));
  }
  // Set before the first writeData, whose refusals name this file.
  dataFile_ = files.data;
  writeData(header.data(), header.size());
}

void NiftiImageIO::writeData(const void* bytes, std::uint64_t size) {
  try {
    if (gzip_) {
      gzip_->write(bytes, size);
      return;
    }
  } catch (const std::runtime_error& error) {
    refuseOutput(dataFile_, error.what());
  }
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = ::write(fd_, at, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      refuseOutput(dataFile_, "could not be written: " +
                                  std::string(written < 0 ? std::strerror(errno) : "no progress"));
    }
    // A short write goes on where it stopped: after 4096 of 10000 bytes, 5904 are left.
    at += written;
    size -= static_cast<std::uint64_t>(written);
  }
}

void NiftiImageIO::finishData() {
  try {
    if (gzip_) {
      // Moved out first, so that no stream stays behind even when finish throws.
      const auto gzip = std::move(gzip_);
      gzip->finish();
      return;
    }
  } catch (const std::runtime_error& error) {
    refuseOutput(dataFile_, error.what());
  }
  const int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the descriptor a second time
  // after a refusal.
  fd_ = -1;
  if (::close(fd) != 0) {
    refuseOutput(dataFile_, "could not be closed: " + std::string(std::strerror(errno)));
  }
}

void NiftiImageIO::Write(const void* buffer) {
  if (!writesSlabs()) {
    itk::NiftiImageIO::Write(buffer);
    return;
  }
  const itk::ImageIORegion& region = GetIORegion();
  const std::uint64_t planeBytes = std::uint64_t{GetDimensions(0)} * GetDimensions(1);
  if (region.GetIndex(0) != 0 || region.GetIndex(1) != 0 || region.GetSize(0) != GetDimensions(0) ||
      region.GetSize(1) != GetDimensions(1)) {
    refuseOutput(GetFileName(), "can be written in whole planes only");
  }
  const auto first = static_cast<std::uint64_t>(region.GetIndex(2));
  if (first == 0) {
    nextPlane_ = 0;
    gzip_.reset();
    writeHeader(static_cast<const std::uint8_t*>(buffer));
  }
  // After planes 0 to 15 the next slab must start at 16. Once the volume is finished nothing is
  // open, so only a new start at plane 0 is accepted.
  if ((!gzip_ && fd_ < 0) || first != nextPlane_) {
    refuseOutput(GetFileName(), "can be written in planes in order only");
  }
  writeData(buffer, planeBytes * region.GetSize(2));
  nextPlane_ = first + region.GetSize(2);
  // Closing here rather than in the destructor lets a late failure reach the caller as a refusal.
  if (nextPlane_ == GetDimensions(2)) {
    finishData();
  }
}

} // namespace lamello
