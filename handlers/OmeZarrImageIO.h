#pragma once

#include "writing/zarr_store.h"

#include "itkImageIOBase.h"

#include <memory>
#include <optional>

namespace lamello {

// lamello's own handler for volumes named *.ome.zarr: an OME-NGFF 0.4
// multiscale image in a Zarr v2 store, a folder, written as its planes
// come (writing/zarr_store), laid out as the run's StoreLayout says. It
// reads nothing, and is none of the library's: ITK's lookup does not know
// it, and its report of a name no handler takes lists the library's alone.
class OmeZarrImageIO : public itk::ImageIOBase {
public:
  using Self = OmeZarrImageIO;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);
  itkTypeMacro(OmeZarrImageIO, ImageIOBase);

  bool CanReadFile(const char*) override { return false; }
  void ReadImageInformation() override;
  void Read(void*) override;
  bool CanWriteFile(const char* name) override;
  bool CanStreamWrite() override { return true; }
  bool SupportsDimension(unsigned long dimensions) override { return dimensions == 3; }
  void WriteImageInformation() override {}
  // Plans the store (refusing one that does not fit the layout's memory)
  // before any slab is read, then splits as the library's handlers do.
  unsigned
  GetActualNumberOfSplitsForWriting(unsigned numberOfRequestedSplits,
                                    const itk::ImageIORegion& pasteRegion,
                                    const itk::ImageIORegion& largestPossibleRegion) override;
  // Whole planes of the run's part, in order: the part is finished with
  // the last.
  void Write(const void* buffer) override;
  // Finishes a store of the run's parts, each written.
  void finishParts();
  // The store's plan for the volume the handler is told of, under the run's
  // layout (refused where it does not fit the layout's memory).
  const StorePlan& plan();
  // Of the chunks of the part written, how many were there already,
  // holding what it computed, and how many it has.
  std::uint64_t chunksKept() const { return kept_; }
  std::uint64_t chunks() const { return chunks_; }

protected:
  OmeZarrImageIO();
  ~OmeZarrImageIO() override;

private:
  StoreVolume volume() const;
  std::optional<StorePlan> plan_;
  std::unique_ptr<ZarrStore> store_;
  std::uint64_t planesWritten_ = 0;
  std::uint64_t kept_ = 0;
  std::uint64_t chunks_ = 0;
};

} // namespace lamello
