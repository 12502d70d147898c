#pragma once

#include "handlers/mended_handler.h"
#include "itkHDF5ImageIO.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace lamello {

// ITK 5.2's HDF5 handler keeps the file open after Write and leaves cached
// chunks to be written when it is destroyed, where a failed write (a full
// disk) can only end the process; its C++ layer's exceptions are not
// std::exceptions either. This one flushes the file at the end of Write and
// refuses the output, in the library's exception, when HDF5 cannot write it.
// Likewise a slice that HDF5 cannot read (a damaged chunk, a checksum that
// does not match) is refused in the library's exception, naming it.
// Its writer deflates the planes of a volume, one chunk each, on one thread
// inside HDF5. This one deflates the planes of grey volumes on every thread
// into the zlib streams that HDF5's deflate filter stores, and writes them
// as stored with H5Dwrite_chunk, into the dataset the library creates.
// And it opens a slice three times, each open reading the file's meta-data,
// and reads its voxels through HDF5, whose one lock lets one thread read at
// a time. This one opens a slice once, and holds it open until the library
// opens it again, which then shares it; it reads an uncompressed voxel
// dataset with pread where it lies, through the descriptor HDF5 holds, on
// any thread, and inflates a slice's one deflated chunk there likewise.
class HDF5ImageIO : public itk::HDF5ImageIO {
public:
  LAMELLO_MENDED_HANDLER(HDF5ImageIO, itk::HDF5ImageIO);
  ~HDF5ImageIO() override;
  bool CanReadFile(const char* fileName) override;
  void ReadImageInformation() override;
  void Read(void* buffer) override;
  void Write(const void* buffer) override;

private:
  void writeChunks(const void* slab);
  void closeCheckedFile();
  // Reads the voxels from their pieces; false where a piece is cut short or
  // does not inflate to its size.
  bool readPieces(char* image) const;

  // The file that CanReadFile opened, until its header is read.
  std::int64_t checkedFile_ = -1;
  // Where the voxels of the memory's type lie in the file the library holds
  // open: contiguous, or in chunks of whole rows, raw or deflated.
  struct RawVoxels {
    struct Piece {
      std::uint64_t offset; // in the file
      std::uint64_t bytes;  // stored there
      std::uint64_t at;     // in the image
      std::uint64_t size;   // in the image
    };
    int descriptor = -1;
    bool deflated = false;
    std::vector<Piece> pieces;
  };
  std::optional<RawVoxels> raw_;

  std::int64_t voxels_ = -1; // the voxel dataset, while planes are written
  bool deflated_ = false;    // or stored raw
  std::uint64_t nextPlane_ = 0;
};

} // namespace lamello
