#include "stacking/stack_slices.h"

#include "commit/safe_output.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "stacking/slab_loop.h"
#include "stacking/slab_source.h"
#include "stacking/volume_slabs.h"

#include <iostream>

namespace lamello {

void checkPlaneCount(const std::string& outputName, std::uint64_t planes) {
  if (const auto io = handlerForWriting(outputName)) {
    checkHeaderHolds(*io, {1, 1, planes}, outputName);
  }
}

void stackSlices(const SliceNames& fileNames, const std::string& outputName, const VolumeType& type,
                 const ValueMap& map) {
  SafeOutput output(outputName);
  try {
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
