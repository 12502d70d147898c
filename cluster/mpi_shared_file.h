#pragma once

#include "writing/slab_output.h"

#include <cstdint>
#include <string>

namespace lamello {

// One file that every rank writes its own byte ranges of through MPI-IO,
// for the parallel file systems (Lustre, GPFS) whose MPI-IO drivers do
// better than each rank's pwrite. Opened and closed by every rank together.
class MpiSharedFile : public SharedFile {
public:
  // Collective. Throws std::runtime_error where MPI-IO cannot open it.
  explicit MpiSharedFile(const std::string& fileName);
  ~MpiSharedFile();
  MpiSharedFile(const MpiSharedFile&) = delete;
  MpiSharedFile& operator=(const MpiSharedFile&) = delete;

  void writeAt(const void* bytes, std::uint64_t size, std::uint64_t offset) override;
  // Collective: syncs and closes; throws std::runtime_error where either
  // fails.
  void close();

private:
  struct Handle;
  Handle* handle_ = nullptr;
};

} // namespace lamello
