/*
 * Takes a volume slab by slab and passes it to a ZarrStore, following a plan made from the
 * volume's geometry and the run's layout. The split query comes before the writes and makes that
 * plan afresh; later calls share it. Successive Write calls advance one plane counter, open the
 * store on the first slab and close it on the last. A volume written in several parts needs
 * finishParts afterwards.
 */
#include "handlers/OmeZarrImageIO.h"

#include "common/file_names.h"
#include "common/refusals.h"
#include "process/worker_pool.h"

#include "itkImageFileWriter.h"

#include <iostream>
#include <stdexcept>

namespace lamello {

OmeZarrImageIO::OmeZarrImageIO() {
  AddSupportedWriteExtension(".ome.zarr");
}

OmeZarrImageIO::~OmeZarrImageIO() = default;

void OmeZarrImageIO::ReadImageInformation() {
  itkExceptionMacro(<< "OmeZarrImageIO reads no file");
}

void OmeZarrImageIO::Read(void*) {
  itkExceptionMacro(<< "OmeZarrImageIO reads no file");
}

bool OmeZarrImageIO::CanWriteFile(const char* name) {
  return name != nullptr && endsWith(lowerCase(name), ".ome.zarr");
}

const StorePlan& OmeZarrImageIO::plan() {
  if (!plan_) {
    const std::string name = GetFileName();
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole name is kept;
    // "out/a.ome.zarr" gives "a.ome.zarr".
    plan_ = planStore(volume(), storeLayout(), workerThreads(), name.substr(name.rfind('/') + 1));
  }
  return *plan_;
}

StoreVolume OmeZarrImageIO::volume() const {
  StoreVolume volume;
  for (unsigned d = 0; d < 3; ++d) {
    volume.size[d] = GetDimensions(d);
    volume.spacing[d] = GetSpacing(d);
    volume.origin[d] = GetOrigin(d);
  }
  volume.component = GetComponentType();
  volume.voxelBytes = GetComponentSize();
  return volume;
}

unsigned
OmeZarrImageIO::GetActualNumberOfSplitsForWriting(unsigned numberOfRequestedSplits,
                                                  const itk::ImageIORegion& pasteRegion,
                                                  const itk::ImageIORegion& largestPossibleRegion) {
  // A handler used again may describe another volume, so a plan kept from before must not survive.
  plan_.reset();
  plan();
  return itk::ImageIOBase::GetActualNumberOfSplitsForWriting(numberOfRequestedSplits, pasteRegion,
                                                             largestPossibleRegion);
}

void OmeZarrImageIO::Write(const void* buffer) {
  const itk::ImageIORegion& region = GetIORegion();
  const StorePart& part = storePart();
  const auto planes = planesOfPart(plan(), part.index, part.count);
  // No open store means a part is starting, so its first plane is the one expected next.
  if (!store_) {
    planesWritten_ = planes[0];
  }
  // The counter is an index in the whole volume, and planes[1] is one past the part's end. For
  // planes 40 to 80 in slabs of 16, slabs start at 40, 56 and 72, and the last may hold only 8.
  if (region.GetSize(0) != GetDimensions(0) || region.GetSize(1) != GetDimensions(1) ||
      static_cast<std::uint64_t>(region.GetIndex(2)) != planesWritten_ ||
      planesWritten_ + region.GetSize(2) > planes[1]) {
    itkExceptionMacro(<< "OmeZarrImageIO writes whole planes of its part in order");
  }
  const std::string name = GetFileName();
  // A failed write is the writer's failure, in the library's form, as the
  // other handlers report theirs.
  try {
    if (!store_) {
      store_ = std::make_unique<ZarrStore>(name, volume(), plan(), storeLayout().compression, part);
    }
    store_->addPlanes(buffer, region.GetSize(2));
    planesWritten_ += region.GetSize(2);
    if (planesWritten_ == planes[1]) {
      store_->finish();
      // The counts are copied because the store that holds them is released below.
      kept_ = store_->chunksKept();
      chunks_ = store_->chunks();
      if (store_->resumed() && part.count == 1) {
        std::cerr << "lamello: resumed \"" << name.substr(name.rfind('/') + 1)
                  << "\": " << store_->chunksKept() << " of " << store_->chunks()
                  << " chunks were kept" << std::endl;
      }
      store_.reset();
    }
  } catch (const std::runtime_error& error) {
    throw itk::ImageFileWriterException(__FILE__, __LINE__, error.what(), ITK_LOCATION);
  }
}

void OmeZarrImageIO::finishParts() {
  try {
    StorePart finisher = storePart();
    finisher.index = 0;
    ZarrStore(GetFileName(), volume(), plan(), storeLayout().compression, finisher).finishParts();
  } catch (const std::runtime_error& error) {
    throw itk::ImageFileWriterException(__FILE__, __LINE__, error.what(), ITK_LOCATION);
  }
}

} // namespace lamello
