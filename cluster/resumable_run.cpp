/*
 * Turns a run's output name, voxel type, value map and slice names into text that is equal for
 * equal inputs.
 */
#include "cluster/resumable_run.h"

#include "common/volume_type.h"

#include <sstream>

namespace lamello {

std::string runRecord(const SliceNames& fileNames, const std::string& outputName,
                      itk::IOComponentEnum component, const ValueMap& map) {
  std::ostringstream record;
  // Seventeen significant digits tell any two doubles apart, so differing map bounds give
  // differing text.
  record.precision(17);
  record << "lamello-mpi run 2\noutput " << outputName.substr(outputName.rfind('/') + 1)
         << "\ntype " << nameOfComponent(component).value_or("?") << "\nmap "
         << static_cast<int>(map.kind) << ' ' << map.bits << ' ' << map.low << ' ' << map.high
         << "\nslices " << fileNames.size() << '\n';
  for (std::size_t i = 0; i < fileNames.size(); ++i) {
    record << fileNames[i] << '\n';
  }
  return record.str();
}

} // namespace lamello
