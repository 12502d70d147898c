/*
 * Describes a run as text, so that two runs can be compared by their records, and adds up the
 * bytes staged in a folder. Whatever changes the text makes older records differ.
 */
#include "app/resumable_run.h"

#include "common/volume_type.h"

#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace lamello {

// Not the device number: a node that mounts the file system may give it
// another.
std::string runRecord(const std::vector<std::string>& fileNames, const std::string& outputName,
                      itk::IOComponentEnum component, const ValueMap& map) {
  std::ostringstream record;
  // Seventeen significant digits tell any two doubles apart, so window bounds that differ only
  // slightly give different records.
  record.precision(17);
  record << "lamello-mpi run 1\noutput " << outputName.substr(outputName.rfind('/') + 1)
         << "\ntype " << nameOfComponent(component).value_or("?") << "\nmap "
         << static_cast<int>(map.kind) << ' ' << map.bits << ' ' << map.low << ' ' << map.high
         << "\nslices " << fileNames.size() << '\n';
  for (const std::string& name : fileNames) {
    struct stat status {};
    // A slice whose status cannot be read is recorded by its name alone.
    if (::stat(name.c_str(), &status) == 0) {
      record << status.st_ino << ' ' << status.st_size << ' ' << status.st_mtim.tv_sec << '.'
             << status.st_mtim.tv_nsec << ' ';
    }
    record << name << '\n';
  }
  return record.str();
}

std::uint64_t stagedBytes(const std::string& folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  // With an error code, a folder that cannot be opened gives an empty iteration, and so 0 bytes,
  // not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code unread;
    if (entry.is_regular_file(unread)) {
      bytes += entry.file_size(unread);
    }
  }
  return bytes;
}

} // namespace lamello
