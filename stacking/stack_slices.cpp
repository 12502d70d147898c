#include "stacking/stack_slices.h"

#include "commit/safe_output.h"
#include "common/refusals.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "stacking/sidecar.h"
#include "stacking/slab_loop.h"
#include "stacking/slab_source.h"
#include "stacking/store_parts.h"
#include "stacking/volume_slabs.h"
#include "writing/zarr_store.h"

#include <iostream>
#include <optional>

namespace lamello {

void checkPlaneCount(const std::string& outputName, std::uint64_t planes) {
  if (const auto io = handlerForWriting(outputName)) {
    checkHeaderHolds(*io, {1, 1, planes}, outputName);
  }
}

void stackSlices(const SliceNames& fileNames, const std::string& outputName, const VolumeType& type,
                 const ValueMap& map, bool resume) {
  if (storeLayout().parts != 0 || storeLayout().finish) {
    stackStorePart(fileNames, outputName, type, map);
    return;
  }
  std::optional<ResumableRun> run;
  if (const auto named = handlerForWriting(outputName); named && resumesStagedOutput(*named)) {
    run = ResumableRun{storeRecord(fileNames, outputName, type, map), resume};
  }
  SafeOutput output(outputName, run ? &*run : nullptr);
  if (resume && !output.resumed()) {
    std::cerr << "lamello: nothing to resume for \"" << outputName << "\"; starting afresh"
              << std::endl;
  }
  try {
    if (sidecar().wanted && output.inPlace()) {
      throw OneLineRefusal("--sidecar: \"" + outputName +
                           "\" is written in place, with no folder for a sidecar");
    }
    writeSidecar(output.stagedName(), fileNames);
    const itk::IOComponentEnum component = volumeComponent(type, fileNames.front());
    // Released before the commit: some handlers write the last of their
    // data only when they are destroyed.
    {
      const auto io = handlerForWriting(output.stagedName());
      if (io) {
        checkWritesType(*io, component, outputName);
      }
      const auto source = SlabSource::make(component, fileNames, map, false);
      const auto largest = source->volume().GetLargestPossibleRegion();
      if (!io) {
        refuseUnwritableOutput(output.stagedName());
      }
      const auto size = largest.GetSize();
      if (const auto wider = checkHeaderHolds(*io, {size[0], size[1], size[2]}, outputName)) {
        std::cerr << "lamello: " << *wider << std::endl;
      }
      if (map.kind == ValueMap::Kind::minmax) {
        const unsigned count = slabCount(largest, 2 * sizeof(double));
        source->useMap(source->windowOf(slabsAsWritten(largest, count)));
      }
      writeVolume(*source, *io, output.stagedName(), output.inPlace());
    }
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

} // namespace lamello
