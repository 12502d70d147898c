#include "slice_fixtures.h"
#include "tool_run.h"
#include "writing/deflate_block.h"
#include "writing/parallel_gzip.h"

#include "itkBioRadImageIO.h"
#include "itkGiplImageIO.h"
#include "itkImageSeriesReader.h"
#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"
#include "itkNrrdImageIO.h"
#include "itkStimulateImageIO.h"
#include "itkVTKImageIO.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <hdf5.h>
#include <string>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

// An output suffix, the files it writes, and the library's handler for it.
struct Output {
  std::string suffix;
  std::vector<std::string> fileSuffixes; // of the header's file first
  std::function<itk::ImageIOBase::Pointer()> library;
};

// The library's own handler: lamello registers its handlers for the
// abstract handler class only.
template <typename Handler> std::function<itk::ImageIOBase::Pointer()> library() {
  return [] { return itk::ImageIOBase::Pointer(Handler::New()); };
}

const Output outputs[] = {
    {".nii", {".nii"}, library<itk::NiftiImageIO>()},
    {".nii.gz", {".nii.gz"}, library<itk::NiftiImageIO>()},
    {".hdr", {".hdr", ".img"}, library<itk::NiftiImageIO>()},
    {".img", {".hdr", ".img"}, library<itk::NiftiImageIO>()},
    {".hdr.gz", {".hdr.gz", ".img.gz"}, library<itk::NiftiImageIO>()},
    {".img.gz", {".hdr.gz", ".img.gz"}, library<itk::NiftiImageIO>()},
    {".nrrd", {".nrrd"}, library<itk::NrrdImageIO>()},
    {".nhdr", {".nhdr", ".raw"}, library<itk::NrrdImageIO>()},
    {".gipl", {".gipl"}, library<itk::GiplImageIO>()},
    {".gipl.gz", {".gipl.gz"}, library<itk::GiplImageIO>()},
    {".pic", {".pic"}, library<itk::BioRadImageIO>()},
    {"_named_past_31_bytes.pic", {"_named_past_31_bytes.pic"}, library<itk::BioRadImageIO>()},
    {".spr", {".spr", ".sdt"}, library<itk::StimulateImageIO>()},
    {".mha", {".mha"}, library<itk::MetaImageIO>()},
    {".mhd", {".mhd", ".raw"}, library<itk::MetaImageIO>()},
    {".vtk", {".vtk"}, library<itk::VTKImageIO>()},
};

class StreamedOutputs : public ScratchTest {
protected:
  void gzipMembersAreTheSameBytesWholeOrInParts();

  // What ITK's whole-volume writer writes for the series lamello stacks,
  // read as TPixel.
  template <typename TPixel>
  void writeAsTheLibraryDoes(const std::string& pattern, unsigned count, const Output& output,
                             const std::string& name) {
    std::vector<std::string> names;
    for (unsigned i = 1; i <= count; ++i) {
      char slice[4096];
      std::snprintf(slice, sizeof slice, path(pattern).c_str(), i);
      names.emplace_back(slice);
    }
    const auto reader = itk::ImageSeriesReader<itk::Image<TPixel, 3>>::New();
    reader->SetFileNames(names);
    reader->Update();
    writeImage(reader->GetOutput(), path(name), output.library().GetPointer());
  }

  static std::string contentsOf(const std::string& fileName) {
    return endsWith(fileName, ".gz") ? gunzippedContents(fileName) : fileContents(fileName);
  }

  // Every file of every output holds what the library's whole-volume write
  // holds: the same bytes, inflated for .gz files, which gzip -t accepts.
  // Each output is written twice, over its own earlier files, from a
  // working folder that holds unrelated files of the same names, which stay
  // as they were. `options` choose the volume's type, TPixel; outputs whose
  // names end in one of `skipped` are left out.
  template <typename TPixel = std::uint8_t>
  void expectTheLibrarysBytes(const std::string& pattern, unsigned count,
                              const std::vector<std::string>& options = {},
                              const std::vector<std::string>& skipped = {}) {
    std::filesystem::create_directory(path("out"));
    RunOptions fromHere;
    fromHere.workingDirectory = path("");
    for (const Output& output : outputs) {
      if (std::any_of(skipped.begin(), skipped.end(),
                      [&](const std::string& end) { return endsWith(output.suffix, end); })) {
        continue;
      }
      SCOPED_TRACE(output.suffix);
      for (const std::string& suffix : output.fileSuffixes) {
        writeBytes(path("lamello" + suffix), "unrelated " + suffix);
      }
      writeAsTheLibraryDoes<TPixel>(pattern, count, output, "library" + output.suffix);
      for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {path(pattern), "1", std::to_string(count),
                                           "out/lamello" + output.suffix});
        const ToolRun tool = runTool(arguments, fromHere, 120);
        ASSERT_EQ(tool.exitStatus, 0) << tool.err;
        for (const std::string& suffix : output.fileSuffixes) {
          SCOPED_TRACE(suffix);
          EXPECT_EQ(fileContents(path("lamello" + suffix)), "unrelated " + suffix);
          expectSameFile(suffix, "library" + suffix, "out/lamello" + suffix, sizeof(TPixel));
        }
      }
    }
  }

  void expectSameFile(const std::string& suffix, const std::string& library,
                      const std::string& lamello, std::size_t voxelBytes) {
    std::string expected = contentsOf(path(library));
    ASSERT_FALSE(expected.empty());
    // ITK's BioRad writer stores 16-bit voxels big-endian, which its own
    // reader reads little-endian, as the format has them; lamello stores
    // them little-endian.
    if (endsWith(suffix, ".pic") && voxelBytes == 2) {
      const std::size_t voxels = std::size_t{static_cast<std::uint8_t>(expected[0])} |
                                 static_cast<std::uint8_t>(expected[1]) << 8;
      const std::size_t rows = std::size_t{static_cast<std::uint8_t>(expected[2])} |
                               static_cast<std::uint8_t>(expected[3]) << 8;
      const std::size_t planes = std::size_t{static_cast<std::uint8_t>(expected[4])} |
                                 static_cast<std::uint8_t>(expected[5]) << 8;
      for (std::size_t at = 76; at < 76 + voxels * rows * planes * 2; at += 2) {
        std::swap(expected[at], expected[at + 1]);
      }
    }
    // A detached header names its data file, a BioRad header the file
    // itself (its first 31 bytes).
    if (suffix == ".nhdr" || suffix == ".mhd" || endsWith(suffix, ".pic")) {
      expected.replace(expected.find("library"), 7, "lamello");
    }
    // ITK's Stimulate writer leaves the 8-bit type out and names the data
    // file by the path it was given; lamello's always wrote BYTE and the
    // base name.
    if (suffix == ".spr") {
      const std::string given = "stimFileName: " + path("library.sdt");
      expected.replace(expected.find(given), given.size(), "stimFileName: lamello.sdt");
      expected.replace(expected.find("dataType: \n"), 11, "dataType: BYTE\n");
    }
    EXPECT_TRUE(contentsOf(path(lamello)) == expected);
    if (endsWith(suffix, ".gz")) {
      const std::string test = "gzip -t '" + path(lamello) + "'";
      EXPECT_EQ(std::system(test.c_str()), 0) << test;
    }
  }
};

// A volume of several slabs, each deflated on several threads.
TEST_F(StreamedOutputs, SlabsMakeTheLibrarysWholeVolumeWrite) {
  for (unsigned i = 1; i <= 110; ++i) {
    writeImage(makeSlice(512, 512, i).GetPointer(), path(sliceName(i, ".mha")));
  }
  expectTheLibrarysBytes("s%03d.mha", 110);
}

// The same for 16-bit voxels, in more slabs: each output in its own byte
// order.
TEST_F(StreamedOutputs, SixteenBitSlabsMakeTheLibrarysWholeVolumeWrite) {
  using Slice = itk::Image<std::uint16_t, 2>;
  for (unsigned i = 1; i <= 110; ++i) {
    const auto slice = Slice::New();
    slice->SetRegions(Slice::SizeType{{512, 300}});
    slice->Allocate();
    std::uint16_t* const voxels = slice->GetBufferPointer();
    for (std::size_t v = 0; v < 512 * 300; ++v) {
      voxels[v] = static_cast<std::uint16_t>(v * 2711 + i * 7919);
    }
    writeImage(slice.GetPointer(), path(sliceName(i, ".mha")));
  }
  expectTheLibrarysBytes<std::uint16_t>("s%03d.mha", 110, {"--type=uint16"}, {".spr"});
}

// HDF5 output, its planes deflated on several threads, read back through
// HDF5's own reader: one deflated chunk per plane, holding the slices.
TEST_F(StreamedOutputs, HdfPlanesReadBackThroughHdf5) {
  std::vector<SliceImage::Pointer> slices;
  for (unsigned i = 1; i <= 110; ++i) {
    slices.push_back(makeSlice(512, 512, i));
    writeImage(slices.back().GetPointer(), path(sliceName(i, ".mha")));
  }
  const ToolRun run = runTool({path("s%03d.mha"), "1", "110", path("v.h5")}, 120);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const hid_t file = H5Fopen(path("v.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hid_t voxels = H5Dopen2(file, "/ITKImage/0/VoxelData", H5P_DEFAULT);
  ASSERT_GE(voxels, 0);
  const hid_t layout = H5Dget_create_plist(voxels);
  hsize_t chunk[3] = {};
  EXPECT_EQ(H5Pget_chunk(layout, 3, chunk), 3);
  EXPECT_EQ(chunk[0], 1u);
  EXPECT_EQ(H5Pget_nfilters(layout), 1);
  EXPECT_EQ(H5Pget_filter2(layout, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            H5Z_FILTER_DEFLATE);
  std::vector<std::uint8_t> volume(std::size_t{512} * 512 * 110);
  EXPECT_GE(H5Dread(voxels, H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, volume.data()), 0);
  H5Pclose(layout);
  H5Dclose(voxels);
  H5Fclose(file);
  for (std::size_t z = 0; z < slices.size(); ++z) {
    EXPECT_TRUE(std::equal(slices[z]->GetBufferPointer(), slices[z]->GetBufferPointer() + 512 * 512,
                           volume.begin() + static_cast<std::ptrdiff_t>(z * 512 * 512)))
        << z;
  }
}

// A DICOM series: origin, spacing and direction in the header.
TEST_F(StreamedOutputs, HeadersKeepTheSeriesGeometry) {
  for (unsigned i = 1; i <= 4; ++i) {
    const auto slice = makeSlice(9, 6, i);
    slice->SetSpacing(SliceImage::SpacingType(std::vector<double>{0.5, 0.75}.data()));
    writeMrSlice(slice, 10.0 + 2.5 * i, path(sliceName(i, ".dcm")));
  }
  expectTheLibrarysBytes("s%03d.dcm", 4);
}

// A gzip member is the same bytes at every thread count, and the same again
// when it is deflated in parts cut anywhere, each fed the bytes its blocks
// take in, and joined between the member's header and trailer.
TEST_F(StreamedOutputs, GzipMembersAreTheSameBytesWholeOrInParts) {
  // ISA-L's deflate and zlib's.
  for (const int level : {1, lamello::defaultDeflateLevel}) {
    SCOPED_TRACE("level " + std::to_string(level));
    lamello::useDeflateLevel(level);
    gzipMembersAreTheSameBytesWholeOrInParts();
  }
  lamello::useDeflateLevel(lamello::defaultDeflateLevel);
}

void StreamedOutputs::gzipMembersAreTheSameBytesWholeOrInParts() {
  using lamello::ParallelGzip;
  // 2 MiB: a whole number of a batch of blocks at 4 threads, not at 3.
  std::string data(2 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>((i * i) >> 9 ^ i % 251);
  }
  const auto whole = [&](unsigned threads) {
    ParallelGzip gzip(path("whole.gz"), threads);
    gzip.write(data.data(), 1000);
    gzip.write(data.data() + 1000, data.size() - 1000);
    gzip.finish();
    return fileContents(path("whole.gz"));
  };
  const std::string member = whole(1);
  for (const unsigned threads : {3u, 4u, 8u}) {
    EXPECT_TRUE(whole(threads) == member) << threads << " threads";
  }
  std::string inflated(data.size(), '\0');
  uLongf size = inflated.size();
  z_stream stream{};
  ASSERT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  stream.avail_in = static_cast<uInt>(member.size());
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(size);
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflateEnd(&stream);
  EXPECT_TRUE(inflated == data);

  const std::uint64_t end = data.size();
  const std::vector<std::vector<std::uint64_t>> cuts = {{0, end},
                                                        {0, 1, end},
                                                        {0, 262144, end},
                                                        {0, 100000, 300000, 300001, 1500000, end},
                                                        {0, 10, 20, end}};
  for (const auto& cut : cuts) {
    std::string joined = ParallelGzip::memberHeader();
    std::vector<ParallelGzip::Deflated> parts;
    for (std::size_t p = 0; p + 1 < cut.size(); ++p) {
      ParallelGzip::Part part{0, cut[p], cut[p + 1], end};
      const auto fed = ParallelGzip::bytesToFeed(part);
      part.fedFrom = fed.first;
      ParallelGzip gzip(path("part.gz"), 2 + static_cast<unsigned>(p), part);
      gzip.write(data.data() + fed.first, fed.second - fed.first);
      gzip.finish();
      parts.push_back(gzip.deflated());
      joined += fileContents(path("part.gz"));
    }
    joined += ParallelGzip::memberTrailer(parts);
    EXPECT_TRUE(joined == member) << cut.size() - 1 << " parts, the second from " << cut[1];
  }
}

} // namespace
