#include "stacking/slice_identities.h"

#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <zlib.h>

namespace lamello {

// A slice's identity by its inode, size and modification time; not the
// device number: a node that mounts the file system may give it another.
PlanesRecord planesRecord(const SliceNames& fileNames, std::uint64_t planes, std::uint64_t first,
                          std::uint64_t end) {
  // Every slice gives the volume as many planes.
  const std::uint64_t perSlice =
      fileNames.empty() ? 1 : std::max<std::uint64_t>(1, planes / fileNames.size());
  PlanesRecord record{first, end, first / perSlice,
                      std::min<std::uint64_t>(fileNames.size(), (end + perSlice - 1) / perSlice),
                      0};
  uLong check = crc32(0, nullptr, 0);
  for (std::uint64_t i = record.firstSlice; i < record.endSlice; ++i) {
    struct stat status {};
    std::ostringstream identity;
    if (::stat(fileNames[i].c_str(), &status) == 0) {
      identity << status.st_ino << ' ' << status.st_size << ' ' << status.st_mtim.tv_sec << '.'
               << status.st_mtim.tv_nsec;
    }
    identity << '\n';
    const std::string text = identity.str();
    check =
        crc32(check, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  }
  record.slicesCheck = static_cast<std::uint32_t>(check);
  return record;
}

bool holdsTheSameSlices(const PlanesRecord& record, const SliceNames& fileNames,
                        std::uint64_t planes) {
  const PlanesRecord now = planesRecord(fileNames, planes, record.first, record.end);
  return now.firstSlice == record.firstSlice && now.endSlice == record.endSlice &&
         now.slicesCheck == record.slicesCheck;
}

} // namespace lamello
