#pragma once

#include "stacking/slab_source.h"

#include "itkImageIOBase.h"
#include "itkImageRegion.h"

#include <string>
#include <vector>

namespace lamello {

// The steps every run takes with a volume's slabs, one process's or a
// rank's: the handler told of the volume, then each slab read from its
// source and written through the handler.

// What the library's file writer tells a handler of a volume of
// `component` voxels named `fileName`, before its sizes and geometry.
void describeVoxels(itk::ImageIOBase& io, itk::IOComponentEnum component,
                    const std::string& fileName);

// What the library's file writer tells a handler of the volume before it
// writes it.
void describeVolume(itk::ImageIOBase& io, const itk::ImageBase<3>& volume,
                    itk::IOComponentEnum component, const std::string& fileName);

// Writes the voxels of the whole planes `slab` through `io`.
void writeSlab(itk::ImageIOBase& io, const itk::ImageRegion<3>& slab, const void* voxels);

// Reads slab `slab` from `source` and writes it through `io`, reading `next`
// ahead meanwhile where there is one.
void stackSlab(SlabSource& source, itk::ImageIOBase& io, const itk::ImageRegion<3>& slab,
               const itk::ImageRegion<3>* next);

// One process's run: the volume of `source` written through `io` in the
// slabs the handler takes, as the library's file writer asks it for them;
// whole where it takes no slabs, or the output is written in place (a FIFO
// or a device cannot take them out of order).
void writeVolume(SlabSource& source, itk::ImageIOBase& io, const std::string& fileName,
                 bool inPlace);

// Fails as the library's file writer fails for an output that no handler
// writes.
[[noreturn]] void refuseUnwritableOutput(const std::string& fileName);

} // namespace lamello
