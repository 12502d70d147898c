#include "independent_readers.h"
#include "slice_fixtures.h"
#include "table_handlers.h"
#include "tool_run.h"

#include "itkBMPImageIO.h"
#include "itkGDCMImageIO.h"
#include "itkImageIOFactory.h"
#include "itkMetaDataObject.h"
#include "itkNiftiImageIO.h"
#include "itkNrrdImageIO.h"
#include "itkRGBAPixel.h"
#include "itkRGBPixel.h"
#include "itkTIFFImageIO.h"
#include "itkVTKImageIO.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

// Asks ITK's factory in the test process, which tries its registered handlers in turn and returns
// the first that says it can read the file. A null answer becomes "none", so a failed comparison
// prints a word instead of dereferencing null.
std::string readingHandler(const std::string& fileName) {
  const auto io = itk::ImageIOFactory::CreateImageIO(fileName.c_str(),
                                                     itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  return io ? io->GetNameOfClass() : "none";
}

// The table's handler of that class name.
itk::ImageIOBase::Pointer tableHandler(const std::string& className) {
  // The table has no stored length: an entry with a null registerHandler ends it. The class name
  // is known only from an instance, so each entry passed on the way creates a handler that is
  // dropped again if it does not match.
  for (const lamello::FormatRegistration* entry = lamello::formatRegistrationTable;
       entry->registerHandler != nullptr; ++entry) {
    itk::ImageIOBase::Pointer io = entry->create();
    if (className == io->GetNameOfClass()) {
      return io;
    }
  }
  // Callers dereference the result at once, so they must ask for a class that the table holds.
  return nullptr;
}

// What `io` reads from the whole of `fileName`.
std::vector<char> readWhole(itk::ImageIOBase& io, const std::string& fileName) {
  // The order matters: the dimensions are known only once ReadImageInformation has parsed the
  // header, and both the region and the buffer size come from them. Read then fills a buffer the
  // caller owns and checks nothing about its length.
  io.SetFileName(fileName);
  io.ReadImageInformation();
  // Two dimensions are enough, as the files given to this helper are single slices.
  itk::ImageIORegion region(2);
  region.SetSize(0, io.GetDimensions(0));
  region.SetSize(1, io.GetDimensions(1));
  io.SetIORegion(region);
  std::vector<char> bytes(io.GetImageSizeInBytes());
  io.Read(bytes.data());
  return bytes;
}

class Formats : public ScratchTest {
protected:
  // Stacks slices 1 to `count`. The pattern has to agree with the names sliceName gives: with
  // ".png" and 3 it stands for s001.png, s002.png and s003.png.
  ToolRun stack(const std::string& suffix, unsigned count, const std::string& output) {
    return runTool({path("s%03d" + suffix), "1", std::to_string(count), path(output)});
  }
};

// Every handler reads slices of its format into the volume, voxel for voxel.
TEST_F(Formats, EveryHandlerReadsItsSlices) {
  const struct {
    const char* handler;
    const char* suffix;
    // Set where decoding does not give back the pixels that were written, so the expected planes
    // must come from the files themselves.
    bool lossy;
  } formats[] = {
      {"JPEGImageIO", ".jpg", true},    {"GDCMImageIO", ".dcm", false},
      {"BMPImageIO", ".bmp", false},    {"LSMImageIO", ".lsm", false},
      {"PNGImageIO", ".png", false},    {"TIFFImageIO", ".tif", false},
      {"VTKImageIO", ".vtk", false},    {"StimulateImageIO", ".spr", false},
      {"BioRadImageIO", ".pic", false}, {"MetaImageIO", ".mha", false},
      {"NiftiImageIO", ".nii", false},  {"NrrdImageIO", ".nrrd", false},
      {"GiplImageIO", ".gipl", false},  {"HDF5ImageIO", ".h5", false},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(format.handler);
    auto slices = writeSeries(format.suffix, 3);
    EXPECT_EQ(readingHandler(path(sliceName(1, format.suffix))), format.handler);
    // For JPEG the written pixels are replaced by what a single-slice read decodes. The test then
    // shows that stacking adds no change of its own, not that the compression kept the values.
    if (format.lossy) {
      for (unsigned i = 0; i < slices.size(); ++i) {
        slices[i] = readImage<SliceImage>(path(sliceName(i + 1, format.suffix)));
      }
    }
    // Adding 1 to the suffix pointer skips its dot: ".jpg" gives volume_jpg.mha. Each format so
    // has its own output, and one format's volume can't be taken for another's.
    const std::string output = std::string("volume_") + (format.suffix + 1) + ".mha";
    const ToolRun run = stack(format.suffix, 3, output);
    // Fatal, because without an output there is nothing to read. It also leaves the whole test, so
    // the formats after a failing one are not tried.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectPlanes(readImage(path(output)), slices);
  }
}

// Slices of other pixel types are cast or reduced to grey by ITK's conversion.
TEST_F(Formats, SlicesAreConvertedToEightBitGrey) {
  using Grey16 = itk::Image<std::uint16_t, 2>;
  using Rgb = itk::Image<itk::RGBPixel<std::uint8_t>, 2>;
  using Rgba = itk::Image<itk::RGBAPixel<std::uint8_t>, 2>;
  // The weights add up to 10000, so equal channels keep their value. For pixel 1, (20, 230, 7),
  // the sum is 42500 + 1645420 + 5047 = 1692967, which gives 169.2967 and, once cut to a byte,
  // 169.
  const auto luminance = [](double r, double g, double b) {
    return (2125.0 * r + 7154.0 * g + 721.0 * b) / 10000.0;
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> write;
    // Gives the grey value expected at a position. The writers fill the buffer in row order, so
    // pixel i is at x = i % 4, y = i / 4, and these functions rebuild i as y * 4 + x.
    std::function<std::uint8_t(unsigned x, unsigned y)> expected;
  } cases[] = {
      {"16-bit grey is cast and wraps",
       [](const std::string& name) {
         const auto slice = Grey16::New();
         slice->SetRegions(Grey16::SizeType{{4, 3}});
         slice->Allocate();
         for (unsigned i = 0; i < 12; ++i) {
           // All twelve values lie above 255 and within 16 bits, from 300 to 11300. A cast keeps
           // the low byte: 300 becomes 44 and 11300 becomes 36, where clamping would give 255
           // throughout.
           slice->GetBufferPointer()[i] = static_cast<std::uint16_t>(300 + 1000 * i);
         }
         writeImage(slice.GetPointer(), name);
       },
       [](unsigned x, unsigned y) { return static_cast<std::uint8_t>(300 + 1000 * (y * 4 + x)); }},
      {"RGB becomes luminance",
       [](const std::string& name) {
         const auto slice = Rgb::New();
         slice->SetRegions(Rgb::SizeType{{4, 3}});
         slice->Allocate();
         for (unsigned i = 0; i < 12; ++i) {
           // With i up to 11 the channels stay within a byte: red reaches 220, green falls to 30
           // and blue reaches 77. No channel wraps, so a difference can come only from the
           // conversion.
           slice->GetBufferPointer()[i].Set(20 * i, 250 - 20 * i, 7 * i);
         }
         writeImage(slice.GetPointer(), name);
       },
       [&](unsigned x, unsigned y) {
         const unsigned i = y * 4 + x;
         return static_cast<std::uint8_t>(luminance(20 * i, 250 - 20 * i, 7 * i));
       }},
      {"RGBA becomes luminance scaled by alpha",
       [](const std::string& name) {
         const auto slice = Rgba::New();
         slice->SetRegions(Rgba::SizeType{{4, 3}});
         slice->Allocate();
         for (unsigned i = 0; i < 12; ++i) {
           // Alpha falls from 255 to 90, so pixel 0 shows the plain luminance and the later ones
           // are scaled down more and more.
           slice->GetBufferPointer()[i].Set(20 * i, 250 - 20 * i, 7 * i, 255 - 15 * i);
         }
         writeImage(slice.GetPointer(), name);
       },
       [&](unsigned x, unsigned y) {
         const unsigned i = y * 4 + x;
         // The scaling is done before the fraction is cut off. Pixel 1 has luminance 169.2967 and
         // alpha 240, so 169.2967 * 240 / 255 = 159.34 gives 159.
         return static_cast<std::uint8_t>(luminance(20 * i, 250 - 20 * i, 7 * i) *
                                          (255.0 - 15 * i) / 255.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes over the same slice, and the run after it replaces the same volume.
    c.write(path("s001.png"));
    const ToolRun run = stack(".png", 1, "volume.mha");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto volume = readImage(path("volume.mha"));
    // The size is checked first and fatally, since GetPixel does no bounds check and would read
    // outside a smaller volume.
    ASSERT_EQ(volume->GetLargestPossibleRegion().GetSize(), (VolumeImage::SizeType{{4, 3, 1}}));
    for (unsigned y = 0; y < 3; ++y) {
      for (unsigned x = 0; x < 4; ++x) {
        // The casts to int make a failure print numbers; 8-bit pixels would be printed as
        // characters.
        EXPECT_EQ(int(volume->GetPixel({{x, y, 0}})), int(c.expected(x, y))) << x << "," << y;
      }
    }
  }
}

// GIPL complex shorts have no ITK component type; the run fails cleanly.
TEST_F(Formats, UnconvertibleComponentTypeFailsWithTheReport) {
  writeSeries(".gipl", 1);
  // Opening for both input and output keeps the contents, so two bytes can be patched in place.
  // Output mode alone would empty the file.
  std::fstream file(path("s001.gipl"), std::ios::in | std::ios::out | std::ios::binary);
  const char complexShort[] = {0, char(144)}; // the big-endian image type field
  // The type field follows four 16-bit dimensions, which take up the first 8 bytes of a GIPL
  // header.
  file.seekp(8);
  file.write(complexShort, 2);
  // Closing flushes the patch to disk before the tool, which opens the file for itself, runs.
  file.close();
  const ToolRun run = stack(".gipl", 1, "volume.mha");
  expectFailureReport(run);
  EXPECT_NE(run.err.find("Unknown component type"), std::string::npos) << run.err;
}

// Each output name goes to the first handler that takes it; the volume read
// back is the one that was stacked, or its first plane where the format holds
// one plane only.
TEST_F(Formats, EveryVolumeFormatWritesWhatReadsBack) {
  const auto slices = writeSeries(".png", 3);
  const struct {
    const char* output;
    const char* handler;
    std::vector<std::string> companions; // files written beside the output
  } cases[] = {
      {"v.mha", "MetaImageIO", {}},
      {"v.mhd", "MetaImageIO", {"v.raw"}},
      {"v.nii", "NiftiImageIO", {}},
      {"v.nii.gz", "NiftiImageIO", {}},
      {"v.hdr", "NiftiImageIO", {"v.img"}},
      {"v.img", "NiftiImageIO", {"v.hdr"}},
      {"v.img.gz", "NiftiImageIO", {"v.hdr.gz"}},
      {"v.nrrd", "NrrdImageIO", {}},
      {"v.nhdr", "NrrdImageIO", {"v.raw"}},
      {"v.vtk", "VTKImageIO", {}},
      {"v.dcm", "GDCMImageIO", {}},
      {"v.DICOM", "GDCMImageIO", {}},
      {"v.tif", "TIFFImageIO", {}},
      {"v.TIFF", "TIFFImageIO", {}},
      {"v.lsm", "LSMImageIO", {}},
      {"v.gipl", "GiplImageIO", {}},
      {"v.gipl.gz", "GiplImageIO", {}},
      {"v.pic", "BioRadImageIO", {}},
      {"v.hdf", "HDF5ImageIO", {}},
      {"v.h4", "HDF5ImageIO", {}},
      {"v.hdf4", "HDF5ImageIO", {}},
      {"v.h5", "HDF5ImageIO", {}},
      {"v.hdf5", "HDF5ImageIO", {}},
      {"v.he4", "HDF5ImageIO", {}},
      {"v.he5", "HDF5ImageIO", {}},
      {"v.hd5", "HDF5ImageIO", {}},
      // ITK 5.2's VTK handler wants ".vtk" at the end, so MetaImage wins here.
      {"v.vtk.mha", "MetaImageIO", {}},
      {"v.png", "PNGImageIO", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The prefix goes on the companions too: the output v.hdr becomes out_v.hdr, and its v.img is
    // looked for as out_v.img.
    const std::string output = path(std::string("out_") + c.output);
    const ToolRun run = runTool({path("s%03d.png"), "1", "3", output});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // This names the handler that claims the finished file for reading. The volume is then read
    // back through the same choice of handler.
    EXPECT_EQ(readingHandler(output), c.handler);
    for (const std::string& companion : c.companions) {
      EXPECT_TRUE(std::filesystem::exists(path("out_" + companion))) << companion;
    }
    // A PNG holds one plane, so the volume read back must be the first slice alone. The other
    // formats must give all three planes.
    if (endsWith(c.output, ".png")) {
      expectPlanes(readImage(output), {slices[0]});
    } else {
      expectPlanes(readImage(output), slices);
    }
  }
}

// ".nia" is NIfTI's ASCII form, valid, but the NIfTI handler does not read it.
TEST_F(Formats, NiftiAsciiOutputIsWrittenButNotReadBack) {
  writeSeries(".png", 3);
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("v.nia")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The form is checked in the text of the header, because the volume can't be checked by reading
  // it back.
  EXPECT_NE(fileContents(path("v.nia")).find("nifti_type = 'NIFTI-1A'\n"), std::string::npos);
  EXPECT_THROW(readImage(path("v.nia")), itk::ExceptionObject);
}

// A Stimulate volume names its 8-bit type and its data file by base name, so
// it reads back, through lamello too, to the same bytes wherever it is moved.
TEST_F(Formats, StimulateOutputReadsBackToTheSameBytes) {
  const auto slices = writeSeries(".png", 3);
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("v.spr")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string header = fileContents(path("v.spr"));
  EXPECT_NE(header.find("dataType: BYTE\n"), std::string::npos) << header;
  EXPECT_NE(header.find("stimFileName: v.sdt\n"), std::string::npos) << header;
  // Header and data move together. A header that recorded the old directory, or a reader that
  // looked for v.sdt in the working directory instead of beside the header, would fail after this.
  std::filesystem::create_directory(path("moved"));
  for (const char* name : {"v.spr", "v.sdt"}) {
    std::filesystem::rename(path(name), path(std::string("moved/") + name));
  }
  // By an absolute path, a relative one and its bare name.
  const struct {
    // An empty header stands for the absolute path, which is known only at run time. An empty
    // working directory stands for the scratch directory itself, from which "moved/v.spr"
    // resolves.
    const char* header;
    const char* workingDirectory;
  } ways[] = {{"", ""}, {"moved/v.spr", ""}, {"v.spr", "moved"}};
  for (const auto& way : ways) {
    const std::string header = *way.header ? way.header : path("moved/v.spr");
    SCOPED_TRACE(header);
    RunOptions options;
    options.workingDirectory = path(way.workingDirectory);
    // The name holds no number pattern, so the range 1 to 1 gives this one file, and its three
    // planes must all arrive in the output.
    const ToolRun back = runTool({header, "1", "1", path("back.mha")}, options);
    ASSERT_EQ(back.exitStatus, 0) << back.err;
    expectPlanes(readImage(path("back.mha")), slices);
  }
}

// These names are refused either by the handler that took them or because no handler took them.
// The suffix's case counts: v.pic is written elsewhere in these tests, while v.PIC finds no
// handler.
TEST_F(Formats, OutputsThatCannotHoldTheVolumeFail) {
  writeSeries(".png", 3);
  const struct {
    const char* output;
    const char* because;
  } cases[] = {
      {"v.jpg", "JPEG Writer can only write 2-dimensional images"},
      {"v.bmp", "cannot write images with a dimension != 2"},
      {"v.PIC", "Could not create IO object for writing file"},
      {"v.xyz", "Could not create IO object for writing file"},
      // ITK 5.2's NIfTI handler takes upper-case suffixes, and the NIfTI
      // library then refuses the name.
      {"v.NII", "Bad Nifti file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const ToolRun run = runTool({path("s%03d.png"), "1", "3", path(c.output)});
    expectFailureReport(run);
    // The listing of the slices is still printed in full, so the failure at the output takes
    // nothing away from standard output.
    EXPECT_EQ(run.out, listing(1, 3, ".png"));
    EXPECT_NE(run.err.find(c.because), std::string::npos) << run.err;
    // Making one side a std::string compares the text; two char pointers would compare addresses.
    // When no handler takes the name, the report must list the handlers tried, and these must be
    // the table's, in the same order.
    if (c.because == std::string("Could not create IO object for writing file")) {
      EXPECT_EQ(triedHandlers(run.err), tableHandlers());
    }
  }
}

// A size that a header stores in fewer bits than it needs is refused before
// any slice is decoded; the writers would keep its low bits only. NIfTI-1's
// sizes past 32767 are NIfTI-2's, said in one line, read back by nibabel. A
// plane count, which the number of slices decides, is refused before the
// listing.
TEST_F(Formats, SizesBeyondWhatAHeaderHoldsAreRefusedOrWidened) {
  writeImage(makeSlice(70000, 1, 1).GetPointer(), path("wide.mha"));
  writeImage(makeSlice(1, 40000, 1).GetPointer(), path("tall.mha"));
  writeImage(makeSlice(2, 2, 1).GetPointer(), path("dot.mha"));
  const struct {
    const char* slice;
    const char* planes;
    std::vector<const char*> outputs;
    const char* because;
  } cases[] = {
      {"wide.mha", "3", {"v.gipl", "v.gipl.gz", "v.pic", "v.dcm"}, "sides up to 65535"},
      {"dot.mha", "65536", {"v.gipl", "v.pic"}, "cannot hold 65536 planes"},
  };
  for (const auto& c : cases) {
    for (const char* output : c.outputs) {
      SCOPED_TRACE(std::string(c.slice) + " into " + output);
      const ToolRun run = runTool({path(c.slice), "1", c.planes, path(output)});
      expectFailureReport(run);
      EXPECT_NE(run.err.find("\"" + path(output) + "\" cannot hold "), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(c.because), std::string::npos) << run.err;
      EXPECT_EQ(run.out.empty(), std::string(c.planes) != "3") << run.out;
      EXPECT_FALSE(std::filesystem::exists(path(output)));
    }
  }
  const struct {
    const char* slice;
    const char* planes;
    std::vector<const char*> outputs;
    std::string says;
  } widened[] = {
      {"tall.mha", "3", {"v.nii", "v.nii.gz", "v.hdr"}, "holds planes 1 by 40000, past 32767"},
      {"dot.mha", "40000", {"v.nii", "v.nii.gz"}, "holds 40000 planes, past 32767"},
  };
  for (const auto& c : widened) {
    for (const char* output : c.outputs) {
      SCOPED_TRACE(std::string(c.slice) + " into " + output);
      const ToolRun run = runTool({"--quiet", path(c.slice), "1", c.planes, path(output)});
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.err, "lamello: \"" + path(output) + "\" " + c.says +
                             ": it is written as NIfTI-2, which ITK 5.2 does not read\n");
      const ToolRun raw = runTool({"--quiet", path(c.slice), "1", c.planes, path("v.nrrd")});
      ASSERT_EQ(raw.exitStatus, 0) << raw.err;
      EXPECT_EQ(readIndependently(path(output), path("scratch")),
                readIndependently(path("v.nrrd"), path("scratch")));
    }
  }
}

// LSM comes before TIFF: only the LSM handler reads the voxel size from the
// LSM tag, so the volume's spacing shows which handler read the slices.
TEST_F(Formats, LsmSlicesGoToTheLsmHandlerNotTiff) {
  auto spacing = SliceImage::SpacingType();
  // The two values differ, so swapped axes would show, and both are exact in binary, so they can
  // be compared without a tolerance.
  spacing[0] = 0.25;
  spacing[1] = 0.5;
  for (unsigned i = 1; i <= 2; ++i) {
    const auto slice = makeSlice(9, 6, i);
    slice->SetSpacing(spacing);
    writeSliceFile(slice, path(sliceName(i, ".lsm")));
  }
  // The control for this test: ITK's plain TIFF handler reads the same file but reports the
  // default spacing of 1. A volume spacing of 0.25 therefore can't have come through it.
  EXPECT_EQ(readImage(path("s001.lsm"), itk::TIFFImageIO::New())->GetSpacing()[0], 1.0);
  const ToolRun run = stack(".lsm", 2, "volume.mha");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto volume = readImage(path("volume.mha"));
  EXPECT_DOUBLE_EQ(volume->GetSpacing()[0], 0.25);
  EXPECT_DOUBLE_EQ(volume->GetSpacing()[1], 0.5);
}

// Handlers that go by content read slices whatever their names say.
TEST_F(Formats, ContentDecidesForTiffAndDicomSlices) {
  const struct {
    const char* what;
    const char* suffix;
    // The writer is given this handler outright, so the suffix has no say in what the file holds.
    // Without it, the name would choose the format and the content would match the suffix.
    itk::ImageIOBase::Pointer io;
    const char* handler;
  } cases[] = {
      {"TIFF named .png", ".png", itk::TIFFImageIO::New().GetPointer(), "TIFFImageIO"},
      {"DICOM with an unknown suffix", ".slice", itk::GDCMImageIO::New().GetPointer(),
       "GDCMImageIO"},
      {"DICOM without a suffix", "", itk::GDCMImageIO::New().GetPointer(), "GDCMImageIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SliceImage::Pointer> slices;
    for (unsigned i = 1; i <= 2; ++i) {
      // The two slices get different seeds, so swapped planes would be noticed.
      slices.push_back(makeSlice(9, 6, i + 10));
      writeSliceFile(slices.back(), path(sliceName(i, c.suffix)), c.io);
    }
    EXPECT_EQ(readingHandler(path(sliceName(1, c.suffix))), c.handler);
    const ToolRun run = stack(c.suffix, 2, "volume.mha");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectPlanes(readImage(path("volume.mha")), slices);
  }
}

// The series reader derives the slice spacing from the slices' positions;
// lamello passes it through.
TEST_F(Formats, DicomSlicePositionsGiveTheVolumeSpacing) {
  for (unsigned i = 1; i <= 3; ++i) {
    const auto slice = SliceImage::New();
    slice->SetRegions(SliceImage::SizeType{{9, 6}});
    slice->Allocate();
    slice->FillBuffer(static_cast<std::uint8_t>(i * 40));
    slice->SetSpacing(SliceImage::SpacingType(std::vector<double>{0.5, 0.75}.data()));
    // The slices lie at 12.5, 15 and 17.5. The volume must therefore start at 12.5 and have a
    // spacing of 2.5, and neither equals a default of 0 or 1.
    writeMrSlice(slice, 10.0 + 2.5 * i, path(sliceName(i, ".dcm")));
  }
  const ToolRun run = stack(".dcm", 3, "volume.nrrd");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto volume = readImage(path("volume.nrrd"));
  // DICOM stores spacing and positions as decimal text, hence the small tolerance.
  EXPECT_NEAR(volume->GetSpacing()[0], 0.5, 1e-6);
  EXPECT_NEAR(volume->GetSpacing()[1], 0.75, 1e-6);
  EXPECT_NEAR(volume->GetSpacing()[2], 2.5, 1e-6);
  EXPECT_NEAR(volume->GetOrigin()[2], 12.5, 1e-6);
  // The third slice was filled with 3 * 40, which shows that the last position also got the last
  // slice's pixels.
  EXPECT_EQ(int(volume->GetPixel({{0, 0, 2}})), 120);
}

// Listed from the bottom up or from the top down, every plane sits where its
// slice says, and the planes stay in list order. A DICOM volume gives only
// two directions and takes the normal across them as the third: its planes
// run along the normal, from the lowest position.
TEST_F(Formats, DicomPlanesSitAtTheirSlicePositionsListedEitherWay) {
  const std::vector<double> ascending = {10.0, 12.5, 15.0, 17.5};
  const std::vector<double> descending(ascending.rbegin(), ascending.rend());
  // Two orders and two output formats make four runs. The slices are written anew for each, under
  // the same names, so the number in a name follows the list and not the position.
  for (const auto& positions : {ascending, descending}) {
    for (const char* output : {"volume.nrrd", "volume.dcm"}) {
      SCOPED_TRACE(std::to_string(positions.front()) + " " + output);
      std::vector<SliceImage::Pointer> slices;
      for (unsigned i = 0; i < positions.size(); ++i) {
        slices.push_back(makeSlice(9, 6, i + 1));
        writeMrSlice(slices.back(), positions[i], path(sliceName(i + 1, ".dcm")));
      }
      const ToolRun run = stack(".dcm", 4, output);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      // NRRD stores all three directions, so nothing need be warned of in either order. What the
      // DICOM run prints is left unchecked.
      if (std::string(output) == "volume.nrrd") {
        EXPECT_EQ(run.err, "");
      }
      const auto volume = readImage(path(output));
      std::vector<double> planePositions = positions;
      // The one case where the planes come back in another order. For the list 17.5, 15, 12.5, 10
      // the DICOM volume starts at 10, so its plane 0 is the fourth slice. Slices and positions
      // are turned round together to keep each pair matched.
      if (std::string(output) == "volume.dcm" && positions == descending) {
        std::reverse(slices.begin(), slices.end());
        planePositions = ascending;
      }
      expectPlanes(volume, slices);
      for (unsigned k = 0; k < positions.size(); ++k) {
        // Two opposite corners of the 9 by 6 plane are checked. The first alone would show the
        // origin and miss a wrong direction or spacing within the plane.
        for (const VolumeImage::IndexType at :
             {VolumeImage::IndexType{{0, 0, k}}, VolumeImage::IndexType{{8, 5, k}}}) {
          VolumeImage::PointType world;
          volume->TransformIndexToPhysicalPoint(at, world);
          // The slices' first pixel is at x = -3, y = 4 with a spacing of 1, so the far corner (8,
          // 5) must be at (5, 9).
          EXPECT_NEAR(world[0], -3.0 + at[0] * 1.0, 1e-6) << at;
          EXPECT_NEAR(world[1], 4.0 + at[1] * 1.0, 1e-6) << at;
          EXPECT_NEAR(world[2], planePositions[k], 1e-6) << at;
        }
      }
    }
  }
}

// A slice missing from a DICOM series: the library's series reader warns
// and marks the volume; so does lamello's.
TEST_F(Formats, AMissingDicomSliceIsWarnedOfAsTheLibraryDoes) {
  const double positions[] = {10.0, 12.5, 15.0, 20.0};
  for (unsigned i = 0; i < 4; ++i) {
    writeMrSlice(makeSlice(9, 6, i + 1), positions[i], path(sliceName(i + 1, ".dcm")));
  }
  const ToolRun run = stack(".dcm", 4, "volume.nrrd");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("ImageSeriesReader"), std::string::npos) << run.err;
  // From the library's place, not from the build tree.
  EXPECT_NE(run.err.find("itkImageSeriesReader.hxx, line 479\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(LAMELLO_SOURCE_DIR), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Non uniform sampling or missing slices detected,  maximum "
                         "nonuniformity:1.66667"),
            std::string::npos)
      << run.err;
}

// One line of warning when the 8-bit cast changes values, none otherwise:
// over a series, for a one-slice series, and for slices of one row, which
// are stacked along their second side.
TEST_F(Formats, ValuesBeyondEightBitsAreWarnedOfOnce) {
  using Grey16 = itk::Image<std::uint16_t, 2>;
  // Writes twelve values in rows of 12 / height pixels, so the height must divide 12: 3 gives 4 by
  // 3 and 1 gives a single row of twelve. The last value is first + 11 * step.
  const auto write16 = [&](const std::string& name, unsigned first, unsigned step,
                           unsigned height = 3) {
    const auto slice = Grey16::New();
    slice->SetRegions(Grey16::SizeType{{12 / height, height}});
    slice->Allocate();
    for (unsigned i = 0; i < 12; ++i) {
      slice->GetBufferPointer()[i] = static_cast<std::uint16_t>(first + step * i);
    }
    writeImage(slice.GetPointer(), name);
  };
  // The largest values here are 253 and 223, so 16-bit slices whose values fit a byte must cause
  // no warning. The type alone is not enough.
  write16(path("fit001.png"), 0, 23);
  write16(path("fit002.png"), 3, 20);
  write16(path("big001.png"), 7, 1);
  // The one slice of its series that goes beyond a byte, from 300 to 11300. It lies between two
  // that fit, so the warning must name the second file and not simply the first.
  write16(path("big002.png"), 300, 1000);
  // This slice holds the lowest value of the series, 5, though all its values fit. The range
  // reported must therefore cover every slice and not just the one that overflows.
  write16(path("big003.png"), 5, 1);
  write16(path("row001.png"), 7, 1, 1);
  write16(path("row002.png"), 300, 1000, 1);
  writeSeries(".png", 2);
  const auto warning = [&](const std::string& counted, const std::string& first,
                           const std::string& seen) {
    return "lamello: warning: " + counted + " slices hold values outside 0 to 255, the first " +
           path(first) + " (values seen from " + seen +
           "); the library's cast to 8 bits changes them: --type=native keeps them, --map maps "
           "them\n";
  };
  const struct {
    const char* pattern;
    unsigned first, last;
    std::string warning;
  } cases[] = {
      {"s%03d.png", 1, 2, ""},
      {"fit%03d.png", 1, 2, ""},
      {"big%03d.png", 1, 3, warning("1 of 3", "big002.png", "5 to 11300")},
      {"big%03d.png", 2, 2, warning("1 of 1", "big002.png", "300 to 11300")},
      {"row%03d.png", 1, 2, warning("1 of 2", "row002.png", "7 to 11300")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.first));
    // The same text is expected from one thread and from eight, so neither the count, the first
    // slice named nor the range may depend on which slice is finished first.
    for (const char* threads : {"1", "8"}) {
      RunOptions options;
      options.environment = {std::string("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=") + threads};
      const ToolRun run = runTool(
          {path(c.pattern), std::to_string(c.first), std::to_string(c.last), path("volume.mha")},
          options);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      // The whole error output is compared. This shows that the warning comes once, and that the
      // fitting series print nothing at all.
      EXPECT_EQ(run.err, c.warning);
    }
  }
}

// TIFF slices of 32-bit integers, which ITK 5.2 reads into memory it never
// fills, are read as written (and cast to 8 bits as every slice is); those
// in a layout the reader does not take are refused naming the slice.
TEST_F(Formats, ThirtyTwoBitTiffSlicesAreReadAsWritten) {
  const std::uint32_t width = 24, height = 16;
  // A fatal assertion in here leaves the lambda only, and the test goes on after the call. This is
  // also why it returns nothing: the ASSERT macros need a void function.
  const auto write32 = [&](const std::string& name, std::uint32_t seed, unsigned pages) {
    TIFF* file = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::vector<std::uint32_t> values(width * height);
    for (std::uint32_t i = 0; i < values.size(); ++i) {
      // The values run from 1001 to 3684, beyond a byte, so the cast has to wrap them. The seed
      // makes the slices differ from one another.
      values[i] = i * 7 + seed + 1000;
    }
    for (unsigned page = 0; page < pages; ++page) {
      // The tags are set again for each page, because TIFFWriteDirectory ends the current page and
      // starts the next with none of them.
      TIFFSetField(file, TIFFTAG_IMAGEWIDTH, width);
      TIFFSetField(file, TIFFTAG_IMAGELENGTH, height);
      TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 32);
      TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(file, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
      TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      // Sixteen rows in strips of five leave a last strip of one row, so a reader that takes every
      // strip as full would be caught.
      TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, 5);
      TIFFSetField(file, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      for (std::uint32_t y = 0; y < height; ++y) {
        ASSERT_EQ(TIFFWriteScanline(file, values.data() + y * width, y, 0), 1);
      }
      TIFFWriteDirectory(file);
    }
    TIFFClose(file);
  };
  for (unsigned i = 1; i <= 3; ++i) {
    write32(path(sliceName(i, ".tif")), i, 1);
  }
  for (const char* threads : {"1", "8"}) {
    RunOptions options;
    options.environment = {std::string("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=") + threads};
    const ToolRun run = runTool({path("s%03d.tif"), "1", "3", path("volume.nrrd")}, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto volume = readImage<VolumeImage>(path("volume.nrrd"));
    for (std::uint32_t p = 0; p < 3 * width * height; ++p) {
      // Splits the voxel number into slice and pixel, with 384 pixels to a slice. Voxel 385 is
      // pixel 1 of the second slice, which was written with seed 2: 7 + 2 + 1000 = 1009, or 241 as
      // a byte.
      const std::uint32_t i = p % (width * height);
      // Fatal, so that a bad volume gives one message and not up to 1152 of them.
      ASSERT_EQ(volume->GetBufferPointer()[p],
                static_cast<std::uint8_t>(i * 7 + p / (width * height) + 1 + 1000))
          << threads << " threads, voxel " << p;
    }
  }
  // A slice of two pages, as the one slice of a series.
  write32(path(sliceName(2, ".tif")), 2, 2);
  const ToolRun run = runTool({path("s%03d.tif"), "2", "2", path("volume.nrrd")});
  expectFailureReport(run);
  EXPECT_NE(run.err.find("\"" + path(sliceName(2, ".tif")) + "\" holds 32-bit integer samples"),
            std::string::npos)
      << run.err;
}

// 8-bit palette BMPs as ImageMagick writes them, uncompressed and RLE8, and
// the same stored from the top down or with indices past a shortened
// palette: the pixels are the library's where its read is sound, and
// ImageMagick's own. The library's RLE decoder writes each row's padding
// pixels, which ImageMagick encodes, past the end of the image.
TEST_F(Formats, BmpPaletteImagesReadAsTheLibraryAndImageMagickReadThem) {
  const std::string grey = path("grey.bmp"), colour = path("colour.bmp");
  const std::string plain = path("colour_plain.bmp");
  const std::string plasma = "convert -size 13x7 plasma:fractal -seed 4 -colors 40 -type Palette ";
  // The BMP3 prefix asks for the version 3 header, which puts the fields read below at fixed
  // offsets. The widths, 41 and 13, are not multiples of four, so every row carries padding. A
  // nonzero status ends the test, as when convert is not installed.
  ASSERT_EQ(std::system(("convert -size 7x41 gradient: -rotate 90 -type Palette BMP3:'" + grey +
                         "' && " + plasma + "BMP3:'" + colour + "' && " + plasma +
                         "-compress None BMP3:'" + plain + "'")
                            .c_str()),
            0);
  // The two flags choose what a file is compared with: run lengths rule out the library's read,
  // and a shortened palette rules out ImageMagick's. A file with both is only read, which must
  // succeed.
  struct File {
    std::string name;
    bool runLengths;
    bool shortPalette;
  };
  std::vector<File> files;
  for (const std::string& file : {grey, colour, plain}) {
    std::string bytes = fileContents(file);
    // Reads a little-endian 32-bit field of the current file. Each char goes through uint8_t
    // first; a negative one would otherwise be sign-extended and set all the bits above it.
    const auto at = [&](std::size_t offset) {
      return std::uint32_t(std::uint8_t(bytes[offset])) |
             std::uint32_t(std::uint8_t(bytes[offset + 1])) << 8 |
             std::uint32_t(std::uint8_t(bytes[offset + 2])) << 16 |
             std::uint32_t(std::uint8_t(bytes[offset + 3])) << 24;
    };
    // The bits per pixel are a 16-bit field, so the upper half of what was read belongs to the
    // compression field and is masked off.
    ASSERT_EQ(at(28) & 0xffff, 8u);
    const bool runLengths = at(30) == 1;
    files.push_back({file, runLengths, false});
    // The BMP format allows top-down rows for uncompressed pixels only, so the run-length files
    // get no such twin.
    if (!runLengths) {
      // The data offset, width and height come from the header. Rows are stored in multiples of
      // four bytes: a width of 13 takes 16.
      const std::size_t data = at(10), rowBytes = (at(18) + 3) / 4 * 4, height = at(22);
      std::string topDown = bytes;
      for (std::size_t y = 0; y < height; ++y) {
        // Rows are copied whole, padding included, from the untouched bytes in reverse order.
        // Together with the negative height this describes the same picture, so the pixels read
        // must not change.
        topDown.replace(data + y * rowBytes, rowBytes, bytes, data + (height - 1 - y) * rowBytes,
                        rowBytes);
      }
      // A negative height marks rows stored from the top down. A height of 7 becomes 0xFFFFFFF9,
      // written lowest byte first as F9 FF FF FF.
      const auto negative = static_cast<std::uint32_t>(-static_cast<std::int32_t>(height));
      for (unsigned b = 0; b < 4; ++b) {
        topDown[22 + b] = static_cast<char>(negative >> (8 * b));
      }
      files.push_back({file + ".top_down.bmp", false, false});
      writeBytes(files.back().name, topDown);
    }
    // Two colours fewer in the palette's count: the highest indices point
    // past its end.
    std::string shortened = bytes;
    shortened[46] = static_cast<char>(at(46) - 2);
    files.push_back({file + ".short.bmp", runLengths, true});
    writeBytes(files.back().name, shortened);
  }
  // Whether run lengths are used is up to ImageMagick. Without at least one such file the
  // run-length decoding would go untested while the test still passed.
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const File& f) { return f.runLengths; }))
      << "ImageMagick wrote no RLE8";
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    // Takes the handler by its place in the table, where BMP comes third. The class name is
    // checked next, so a change in the table's order fails here and not in some puzzling pixel
    // comparison.
    const itk::ImageIOBase::Pointer ours = lamello::formatRegistrationTable[2].create();
    ASSERT_STREQ(ours->GetNameOfClass(), "BMPImageIO");
    const std::vector<char> read = readWhole(*ours, file.name);
    if (!file.runLengths) {
      const auto library = itk::BMPImageIO::New();
      EXPECT_EQ(read, readWhole(*library, file.name));
      EXPECT_EQ(ours->GetNumberOfComponents(), library->GetNumberOfComponents());
    }
    if (!file.shortPalette) {
      const std::string raw = path("magick.raw");
      // The raw dump must have as many channels as the handler reports. Otherwise the two byte
      // strings would differ in length even for equal pixels.
      const std::string channels = ours->GetNumberOfComponents() == 3 ? "rgb" : "gray";
      ASSERT_EQ(
          std::system(
              ("convert '" + file.name + "' -depth 8 " + channels + ":'" + raw + "'").c_str()),
          0);
      const std::string magick = fileContents(raw);
      EXPECT_EQ(std::string(read.begin(), read.end()), magick);
    }
  }
}
// Grey 8- and 16-bit TIFF slices in strips of several heights, raw and
// compressed, as Debian's libtiff writes them: read a strip at a time, the
// pixels are the library's row-by-row read's.
TEST_F(Formats, GreyTiffStripsReadAsTheLibraryReadsThem) {
  // Seventeen rows are no multiple of 4, 5 or 6, so those layouts end in a short strip. Strips of
  // one row and a single strip for the whole image are the two extremes.
  const std::uint32_t width = 23, height = 17;
  const struct {
    unsigned bits;
    std::uint32_t rowsPerStrip;
    std::uint16_t compression;
    std::uint16_t predictor;
  } layouts[] = {
      {8, 1, COMPRESSION_NONE, 1},           {8, 5, COMPRESSION_ADOBE_DEFLATE, 1},
      {8, height, COMPRESSION_LZW, 2},       {16, 4, COMPRESSION_NONE, 1},
      {16, 6, COMPRESSION_ADOBE_DEFLATE, 2}, {16, height, COMPRESSION_PACKBITS, 1},
  };
  unsigned n = 0;
  for (const auto& layout : layouts) {
    const std::string name = path("strips" + std::to_string(++n) + ".tif");
    SCOPED_TRACE(name);
    TIFF* file = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(file, nullptr);
    TIFFSetField(file, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(file, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(file, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(file, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    TIFFSetField(file, TIFFTAG_COMPRESSION, layout.compression);
    // The predictor belongs to the LZW and deflate codecs and is no known tag for raw or PackBits
    // data. It is set after the compression because choosing the codec is what makes it available.
    if (layout.compression != COMPRESSION_NONE && layout.compression != COMPRESSION_PACKBITS) {
      TIFFSetField(file, TIFFTAG_PREDICTOR, layout.predictor);
    }
    std::vector<std::uint16_t> row(width);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // The sums go beyond 16 bits in the far corner and wrap: at x = 22, y = 16 the sum is
        // 75626, stored as 10090. High and low bytes both vary, so swapped or shifted samples
        // would show.
        row[x] = static_cast<std::uint16_t>(x * 2711 + y * 977 + x * y);
      }
      std::vector<std::uint8_t> bytes(width);
      for (std::uint32_t x = 0; x < width; ++x) {
        bytes[x] = static_cast<std::uint8_t>(row[x]);
      }
      // The 8-bit layouts write the low byte of each value and the 16-bit ones the value itself.
      // libtiff takes an untyped pointer and goes by the bits per sample set above.
      void* data = layout.bits == 8 ? static_cast<void*>(bytes.data()) : row.data();
      ASSERT_EQ(TIFFWriteScanline(file, data, y, 0), 1);
    }
    TIFFClose(file);
    std::vector<std::vector<char>> read;
    // ITK's own handler reads first, so read[0] is the reference and read[1] is what the table's
    // sixth entry gives.
    for (const itk::ImageIOBase::Pointer& io : {itk::ImageIOBase::Pointer(itk::TIFFImageIO::New()),
                                                lamello::formatRegistrationTable[5].create()}) {
      read.push_back(readWhole(*io, name));
    }
    // Guards the fixed index: were another handler in that place, the comparison would no longer
    // be about TIFF.
    EXPECT_STREQ(lamello::formatRegistrationTable[5].create()->GetNameOfClass(), "TIFFImageIO");
    EXPECT_EQ(read[1], read[0]);
  }
}

// NIfTI, NRRD and VTK slices whose pixels lamello reads raw, beside the
// library, read exactly as the library reads them, in either byte order;
// the others are the library's to read, alone.
TEST_F(Formats, RawPixelDataReadsAsTheLibraryReadsIt) {
  // Writes a 7 by 5 image and returns its full path. The `pixel` argument serves only to choose
  // the pixel type; its value is not used. The handler passed in does the writing.
  const auto written = [&](const std::string& name, auto pixel, itk::ImageIOBase* io) {
    using Image = itk::Image<decltype(pixel), 2>;
    const auto image = Image::New();
    const typename Image::SizeType size = {{7, 5}};
    image->SetRegions(size);
    image->Allocate();
    // The 35 values run from -1000 to 19842, so they fit 16 signed bits and cover both signs. For
    // 8-bit pixels they wrap, -1000 becoming 24.
    int value = -1000;
    for (itk::ImageRegionIteratorWithIndex<Image> it(image, image->GetLargestPossibleRegion());
         !it.IsAtEnd(); ++it, value += 613) {
      it.Set(static_cast<decltype(pixel)>(value));
    }
    writeImage(image.GetPointer(), path(name), io);
    return path(name);
  };
  // A big-endian twin of a little-endian 16-bit .nrrd: its data swapped.
  const auto bigEndian = [&](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A blank line ends a NRRD header, so the data starts right after it. The position is taken
    // before the next line changes the header's length.
    const auto end = bytes.find("\n\n") + 2;
    bytes.replace(bytes.find("endian: little"), 14, "endian: big");
    // Replacing "endian: little" by "endian: big" makes the header three characters shorter, so
    // the data now starts at end - 3. Starting at the old place would leave the first sample
    // unswapped and pair up bytes of neighbouring samples.
    for (std::size_t at = end - 3; at + 1 < bytes.size(); at += 2) {
      std::swap(bytes[at], bytes[at + 1]);
    }
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its name is returned.
    std::ofstream(to, std::ios::binary) << bytes;
    return to;
  };
  const auto nifti = [] { return itk::NiftiImageIO::New(); };
  const auto nrrd = [] { return itk::NrrdImageIO::New(); };
  const auto vtk = [] { return itk::VTKImageIO::New(); };
  // Used for writing alone. The ASCII file is read by a fresh handler, which has to learn the form
  // from the file's header.
  const auto asciiVtk = itk::VTKImageIO::New();
  asciiVtk->SetFileTypeToASCII();
  const struct {
    std::string file;
    // ITK's own handler for the format. It supplies the reference bytes, and its class name finds
    // lamello's counterpart in the table.
    itk::ImageIOBase::Pointer library;
    // Whether lamello is expected to read the pixels itself. That is so for the uncompressed
    // binary files here, the .hdr pair included, and not for the gzipped file, the ASCII one or
    // the .nhdr with its separate data file.
    bool raw;
  } cases[] = {
      {written("u8.nii", std::uint8_t{}, nifti()), nifti(), true},
      {written("s16.nii", std::int16_t{}, nifti()), nifti(), true},
      {written("f32.hdr", float{}, nifti()), nifti(), true},
      {written("s16.nii.gz", std::int16_t{}, nifti()), nifti(), false},
      {written("s16.nrrd", std::int16_t{}, nrrd()), nrrd(), true},
      {bigEndian(written("le.nrrd", std::int16_t{}, nrrd()), path("be.nrrd")), nrrd(), true},
      {written("f64.nhdr", double{}, nrrd()), nrrd(), false},
      {written("u8.vtk", std::uint8_t{}, vtk()), vtk(), true},
      {written("s16.vtk", std::int16_t{}, vtk()), vtk(), true},
      {written("f32.vtk", float{}, vtk()), vtk(), true},
      {written("rgb.vtk", itk::RGBPixel<std::uint8_t>{}, vtk()), vtk(), true},
      {written("ascii.vtk", std::int16_t{}, asciiVtk), vtk(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto mended = tableHandler(c.library->GetNameOfClass());
    EXPECT_EQ(readWhole(*mended, c.file), readWhole(*c.library, c.file));
    // Asked after the whole read, when the handler has seen the file's header. Equal bytes alone
    // would not show which way was taken, since the library's read gives the same ones.
    EXPECT_EQ(lamello::decodingOf(*mended),
              c.raw ? lamello::Decoding::whileHeadersAreRead : lamello::Decoding::alone);
  }
}

} // namespace

namespace {

// A voxel size given on the command line wins over the slices' in every
// output that holds one, as its own readers read it: ITK's, nibabel and
// teem, with the unit where the format names one.
TEST_F(Formats, AGivenVoxelSizeReachesEveryOutputThatHoldsIt) {
  writeSeries(".png", 3);
  const std::vector<std::string> options = {"--quiet", "--spacing=0.25,0.5,2", "--unit=micrometer"};
  for (const char* output : {"v.mha", "v.nii", "v.nii.gz", "v.nrrd", "v.vtk", "v.h5", "v.tif"}) {
    SCOPED_TRACE(output);
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {path("s%03d.png"), "1", "3", path(output)});
    const ToolRun run = runTool(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto volume = readImage(path(output));
    // ITK reads NIfTI's micrometers, and TIFF's pixels a centimeter, as
    // millimeters; TIFF holds no slice spacing.
    const double scale =
        endsWith(output, ".nii") || endsWith(output, ".nii.gz") || endsWith(output, ".tif") ? 0.001
                                                                                            : 1;
    // TIFF's resolution is a rational of 32-bit numbers.
    EXPECT_NEAR(volume->GetSpacing()[0], 0.25 * scale, 1e-7 * scale);
    EXPECT_NEAR(volume->GetSpacing()[1], 0.5 * scale, 1e-7 * scale);
    if (std::string(output) != "v.tif") {
      EXPECT_DOUBLE_EQ(volume->GetSpacing()[2], 2 * scale);
    }
  }
  const std::string nibabel =
      "/usr/bin/python3 -c \"import nibabel; i = nibabel.load('" + path("v.nii") +
      "'); assert i.header.get_zooms() == (0.25, 0.5, 2.0), i.header.get_zooms(); "
      "assert i.header.get_xyzt_units()[0] == 'micron', i.header.get_xyzt_units()\"";
  EXPECT_EQ(std::system(nibabel.c_str()), 0);
  const std::string teem = "teem-unu head '" + path("v.nrrd") + "' > '" + path("head.txt") + "'";
  ASSERT_EQ(std::system(teem.c_str()), 0);
  EXPECT_NE(fileContents(path("head.txt")).find("space units: \"um\" \"um\" \"um\"\n"),
            std::string::npos)
      << fileContents(path("head.txt"));
  std::vector<std::string> store = options;
  store.insert(store.end(), {"--levels=2", path("s%03d.png"), "1", "3", path("v.ome.zarr")});
  ASSERT_EQ(runTool(store).exitStatus, 0);
  const std::string attributes = fileContents(path("v.ome.zarr/.zattrs"));
  EXPECT_NE(attributes.find("{\"name\": \"x\", \"type\": \"space\", \"unit\": \"micrometer\"}"),
            std::string::npos)
      << attributes;
  EXPECT_NE(attributes.find("\"scale\": [2, 0.5, 0.25]"), std::string::npos) << attributes;
  // NIfTI's codes name no nanometers.
  const ToolRun nanometers =
      runTool({"--quiet", "--unit=nanometer", path("s%03d.png"), "1", "3", path("n.nii")});
  expectFailureReport(nanometers);
  EXPECT_NE(nanometers.err.find("cannot hold a spacing in nanometers"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("n.nii")));
}

// ImageJ's TIFF slices, as tifffile writes them: the calibration of their
// description (pixels a unit, the step between planes, the unit) is the
// volume's where the run gives none; nanometers, which NIfTI cannot name,
// are left unnamed there rather than refused.
TEST_F(Formats, AnImageJCalibrationIsTheVolumesOwn) {
  const auto writeImageJ = [&](const std::string& stem, const std::string& unit) {
    const std::string script = "/usr/bin/python3 -c \"import numpy, tifffile\n"
                               "for i in range(3):\n"
                               "    tifffile.imwrite('" +
                               path(stem) +
                               "%d.tif' % i, numpy.full((5, 7), i, numpy.uint8), imagej=True, "
                               "resolution=(4, 2), metadata={'spacing': 2.5, 'unit': '" +
                               unit + "'})\"";
    ASSERT_EQ(std::system(script.c_str()), 0);
  };
  writeImageJ("um", "micron");
  writeImageJ("nm", "nm");
  for (const char* output : {"v.nrrd", "v.nii"}) {
    ASSERT_EQ(runTool({"--quiet", path("um%d.tif"), "0", "2", path(output)}).exitStatus, 0);
  }
  const std::string teem = "teem-unu head '" + path("v.nrrd") + "' > '" + path("head.txt") + "'";
  ASSERT_EQ(std::system(teem.c_str()), 0);
  const std::string head = fileContents(path("head.txt"));
  EXPECT_NE(head.find("space directions: (0.25,0,0) (0,0.5,0) (0,0,2.5)\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("space units: \"um\" \"um\" \"um\"\n"), std::string::npos) << head;
  const auto nibabel = [&](const std::string& file, const std::string& zooms,
                           const std::string& unit) {
    return "/usr/bin/python3 -c \"import nibabel; i = nibabel.load('" + path(file) +
           "'); assert i.header.get_zooms() == " + zooms +
           ", i.header.get_zooms(); assert i.header.get_xyzt_units()[0] == '" + unit +
           "', i.header.get_xyzt_units()\"";
  };
  EXPECT_EQ(std::system(nibabel("v.nii", "(0.25, 0.5, 2.5)", "micron").c_str()), 0);
  // The run's spacing wins, and brings no unit of the slices'.
  ASSERT_EQ(runTool({"--quiet", "--spacing=1,1,1", path("um%d.tif"), "0", "2", path("given.nii")})
                .exitStatus,
            0);
  EXPECT_EQ(std::system(nibabel("given.nii", "(1.0, 1.0, 1.0)", "mm").c_str()), 0);
  const ToolRun nanometers = runTool({"--quiet", path("nm%d.tif"), "0", "2", path("nm.nii")});
  ASSERT_EQ(nanometers.exitStatus, 0) << nanometers.err;
  EXPECT_EQ(std::system(nibabel("nm.nii", "(0.25, 0.5, 2.5)", "unknown").c_str()), 0);
}

} // namespace
