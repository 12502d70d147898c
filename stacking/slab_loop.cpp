/*
 * Writes a volume through an ITK image handler, slab by slab. writeVolume describes the volume to
 * the handler, asks it how it will split the writing, and hands each region to stackSlab, which
 * reads the voxels, has the source start on the next slab and writes the current one. The
 * description has to come before the splits and the writes, because the handler works from the
 * name, sizes and types set there.
 */
#include "stacking/slab_loop.h"

#include "common/volume_type.h"
#include "common/voxel_size.h"
#include "registry/format_registration.h"
#include "stacking/volume_slabs.h"

#include "itkImageFileWriter.h"
#include "itkMetaDataObject.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace lamello {
namespace {

// Handlers take regions whose number of axes is set at run time, while images fix it at compile
// time. This and regionOf convert between the two, axis by axis.
itk::ImageIORegion ioRegionOf(const itk::ImageRegion<3>& region) {
  itk::ImageIORegion ioRegion(3);
  for (unsigned d = 0; d < 3; ++d) {
    ioRegion.SetIndex(d, region.GetIndex(d));
    ioRegion.SetSize(d, region.GetSize(d));
  }
  return ioRegion;
}

itk::ImageRegion<3> regionOf(const itk::ImageIORegion& ioRegion) {
  itk::ImageRegion<3> region;
  for (unsigned d = 0; d < 3; ++d) {
    region.SetIndex(d, ioRegion.GetIndex(d));
    region.SetSize(d, ioRegion.GetSize(d));
  }
  return region;
}

} // namespace

void describeVoxels(itk::ImageIOBase& io, itk::IOComponentEnum component,
                    const std::string& fileName) {
  // The number of axes goes first: ITK sizes the handler's per-axis arrays by it, and
  // describeVolume then fills them by index.
  io.SetNumberOfDimensions(3);
  io.SetPixelType(itk::IOPixelEnum::SCALAR);
  io.SetComponentType(component);
  io.SetNumberOfComponents(1);
  io.SetFileName(fileName);
}

void describeVolume(itk::ImageIOBase& io, const itk::ImageBase<3>& volume,
                    itk::IOComponentEnum component, const std::string& fileName) {
  describeVoxels(io, component, fileName);
  const auto& size = volume.GetLargestPossibleRegion().GetSize();
  // The run's voxel size, where it gives one, wins over the slices'.
  const auto& spacing = voxelSize().spacing;
  for (unsigned i = 0; i < 3; ++i) {
    io.SetDimensions(i, size[i]);
    io.SetSpacing(i, spacing ? (*spacing)[i] : volume.GetSpacing()[i]);
    io.SetOrigin(i, volume.GetOrigin()[i]);
    std::vector<double> axis(3);
    for (unsigned j = 0; j < 3; ++j) {
      // The direction of axis i is column i of the matrix, so the row index j runs here.
      axis[j] = volume.GetDirection()[j][i];
    }
    io.SetDirection(i, axis);
  }
  io.SetUseCompression(false);
  // This replaces the handler's whole dictionary, so the rescale keys below must be added after it
  // or they would be lost.
  io.SetMetaDataDictionary(volume.GetMetaDataDictionary());
  // Stored values keep their rescale where the header holds keys (NRRD,
  // MetaImage); NIfTI's handler writes it in its own fields.
  if (const auto rescale = storedRescale()) {
    std::ostringstream slope;
    std::ostringstream intercept;
    // Seventeen significant digits bring any double back unchanged from text; the stream's default
    // six would turn 0.0123456789 into 0.0123457.
    slope.precision(17);
    intercept.precision(17);
    slope << rescale->slope;
    intercept << rescale->intercept;
    itk::EncapsulateMetaData<std::string>(io.GetMetaDataDictionary(), "RescaleSlope", slope.str());
    itk::EncapsulateMetaData<std::string>(io.GetMetaDataDictionary(), "RescaleIntercept",
                                          intercept.str());
  }
}

void writeSlab(itk::ImageIOBase& io, const itk::ImageRegion<3>& slab, const void* voxels) {
  // The region tells the handler which part of the volume the buffer holds, so it is set anew
  // before each write.
  io.SetIORegion(ioRegionOf(slab));
  io.Write(voxels);
}

void stackSlab(SlabSource& source, itk::ImageIOBase& io, const itk::ImageRegion<3>& slab,
               const itk::ImageRegion<3>* next) {
  // The voxels are written after readAhead has been called, so a source must leave this buffer
  // untouched while it reads the next slab.
  const void* const voxels = source.read(slab);
  if (next != nullptr) {
    source.readAhead(*next);
  }
  writeSlab(io, slab, voxels);
}

void writeVolume(SlabSource& source, itk::ImageIOBase& io, const std::string& fileName,
                 bool inPlace) {
  const itk::ImageBase<3>& volume = source.volume();
  const auto largest = volume.GetLargestPossibleRegion();
  describeVolume(io, volume, source.component(), fileName);
  const unsigned asked = inPlace ? 1 : slabCount(largest, source.bytesHeldPerVoxel());
  if (asked > 1) {
    io.SetUseStreamedWriting(true);
  }
  const itk::ImageIORegion whole = ioRegionOf(largest);
  // The handler may settle on fewer pieces than asked, and its own count is used to fetch the
  // regions, so that together they cover the volume. If 4 are asked and it answers 1, the single
  // slab is the whole volume.
  const unsigned count = io.GetActualNumberOfSplitsForWriting(asked, whole, whole);
  std::vector<itk::ImageRegion<3>> slabs;
  for (unsigned k = 0; k < count; ++k) {
    slabs.push_back(regionOf(io.GetSplitRegionForWriting(k, count, whole, whole)));
  }
  for (std::size_t k = 0; k < slabs.size(); ++k) {
    // The regions were all collected beforehand, so the address of the next one stays valid. Three
    // slabs give the pairs 0 and 1, 1 and 2, then 2 and null.
    stackSlab(source, io, slabs[k], k + 1 < slabs.size() ? &slabs[k + 1] : nullptr);
  }
}

void refuseUnwritableOutput(const std::string& fileName) {
  // Its report names no pixel type.
  using Volume = itk::Image<std::uint8_t, 3>;
  const auto writer = itk::ImageFileWriter<Volume>::New();
  writer->SetInput(Volume::New());
  writer->SetFileName(fileName);
  // Update is expected to throw for want of a handler. The throw below covers its returning, since
  // a [[noreturn]] function must not return.
  writer->Update();
  throw std::logic_error("the library wrote \"" + fileName + "\" with no handler for it");
}

} // namespace lamello
