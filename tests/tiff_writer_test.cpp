#include "handlers/TIFFImageIO.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkLSMImageIO.h"
#include "itkTIFFImageIO.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/statvfs.h>
#include <tiffio.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Debian's libtiff reads the files here, independently of ITK's copy.
using TiffFile = std::unique_ptr<TIFF, void (*)(TIFF*)>;

TiffFile openTiff(const std::string& fileName) {
  // The LSM tag is unknown to libtiff, which warns of it on every read.
  TIFFSetWarningHandler(nullptr);
  return TiffFile(TIFFOpen(fileName.c_str(), "r"), TIFFClose);
}

// What one page says about itself, tag by tag, and its pixels.
struct Page {
  std::uint32_t subfileType = 0, width = 0, length = 0, rowsPerStrip = 0;
  std::uint16_t bits = 0, compression = 0, photometric = 0, orientation = 0, samples = 0,
                planar = 0, resolutionUnit = 0, pageNumber = 0, pageCount = 0;
  float xResolution = 0, yResolution = 0;
  std::string software;
  std::vector<std::uint64_t> stripBytes;
  std::vector<std::uint8_t> pixels;

  bool operator==(const Page& other) const {
    return subfileType == other.subfileType && width == other.width && length == other.length &&
           rowsPerStrip == other.rowsPerStrip && bits == other.bits &&
           compression == other.compression && photometric == other.photometric &&
           orientation == other.orientation && samples == other.samples && planar == other.planar &&
           resolutionUnit == other.resolutionUnit && pageNumber == other.pageNumber &&
           pageCount == other.pageCount && xResolution == other.xResolution &&
           yResolution == other.yResolution && software == other.software &&
           stripBytes == other.stripBytes && pixels == other.pixels;
  }
};

Page readPage(TIFF* file) {
  Page page;
  char* software = nullptr;
  TIFFGetField(file, TIFFTAG_SUBFILETYPE, &page.subfileType);
  TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &page.width);
  TIFFGetField(file, TIFFTAG_IMAGELENGTH, &page.length);
  TIFFGetField(file, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip);
  TIFFGetField(file, TIFFTAG_BITSPERSAMPLE, &page.bits);
  TIFFGetField(file, TIFFTAG_COMPRESSION, &page.compression);
  TIFFGetField(file, TIFFTAG_PHOTOMETRIC, &page.photometric);
  TIFFGetField(file, TIFFTAG_ORIENTATION, &page.orientation);
  TIFFGetField(file, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
  TIFFGetField(file, TIFFTAG_PLANARCONFIG, &page.planar);
  TIFFGetField(file, TIFFTAG_RESOLUTIONUNIT, &page.resolutionUnit);
  TIFFGetField(file, TIFFTAG_PAGENUMBER, &page.pageNumber, &page.pageCount);
  TIFFGetField(file, TIFFTAG_XRESOLUTION, &page.xResolution);
  TIFFGetField(file, TIFFTAG_YRESOLUTION, &page.yResolution);
  if (TIFFGetField(file, TIFFTAG_SOFTWARE, &software) == 1) {
    page.software = software;
  }
  std::uint64_t* counts = nullptr;
  TIFFGetField(file, TIFFTAG_STRIPBYTECOUNTS, &counts);
  page.stripBytes.assign(counts, counts + TIFFNumberOfStrips(file));
  page.pixels.resize(std::size_t{page.width} * page.length);
  for (tstrip_t strip = 0, at = 0; strip < TIFFNumberOfStrips(file); ++strip) {
    at += TIFFReadEncodedStrip(file, strip, page.pixels.data() + at, -1);
  }
  return page;
}

std::vector<Page> readPages(const std::string& fileName) {
  const TiffFile file = openTiff(fileName);
  std::vector<Page> pages;
  if (file) {
    do {
      pages.push_back(readPage(file.get()));
    } while (TIFFReadDirectory(file.get()) == 1);
  }
  return pages;
}

// The value of the LSM tag (CZ_LSMINFO) of the first page.
std::string lsmInfo(const std::string& fileName) {
  const TiffFile file = openTiff(fileName);
  std::uint32_t count = 0;
  const char* bytes = nullptr;
  if (!file || TIFFGetField(file.get(), 34412, &count, &bytes) != 1) {
    return "";
  }
  return std::string(bytes, count);
}

class TiffWriter : public ScratchTest {
protected:
  // lamello's volumes in `suffix` hold the pages, tags and pixels that ITK's
  // own writer (`library`) writes, and read back through ITK and through
  // Debian's libtiff.
  void expectWhatTheLibraryWrites(const std::string& suffix,
                                  const std::function<itk::ImageIOBase::Pointer()>& library) {
    const struct {
      unsigned width, height, pages;
      double spacing;
    } cases[] = {
        {9, 6, 1, 1.0},
        {100, 100, 3, 0.5},
        {2048, 600, 2, 0.25},
        {2048, 2048, 10, 1.0}, // 40 MiB: written in two slabs
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
      std::vector<SliceImage::Pointer> slices;
      for (unsigned i = 1; i <= c.pages; ++i) {
        slices.push_back(makeSlice(c.width, c.height, i));
        slices.back()->SetSpacing(c.spacing);
        writeImage(slices.back().GetPointer(), path(sliceName(i, ".mha")));
      }
      const ToolRun run =
          runTool({path("s%03d.mha"), "1", std::to_string(c.pages), path("lamello" + suffix)});
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      const auto volume = readImage(path("lamello" + suffix), library());
      expectPlanes(volume, slices);
      writeImage(volume.GetPointer(), path("itk" + suffix), library());
      const std::vector<Page> ours = readPages(path("lamello" + suffix));
      ASSERT_EQ(ours.size(), c.pages);
      EXPECT_TRUE(ours == readPages(path("itk" + suffix)));
      for (unsigned z = 0; z < c.pages; ++z) {
        const auto* expected = slices[z]->GetBufferPointer();
        EXPECT_TRUE(std::equal(ours[z].pixels.begin(), ours[z].pixels.end(), expected)) << z;
      }
      if (suffix == ".tif") {
        EXPECT_EQ(ours.front().xResolution, static_cast<float>(25.4 / c.spacing));
      } else {
        const std::string info = lsmInfo(path("lamello" + suffix));
        EXPECT_EQ(info.size(), 512u);
        EXPECT_TRUE(info == lsmInfo(path("itk" + suffix)));
      }
    }
  }
};

// (The two libtiff versions store the resolution's rational with different
// numerator and denominator; both read back as the same float.)
TEST_F(TiffWriter, WritesWhatTheLibrarysWriterWrites) {
  expectWhatTheLibraryWrites(".tif",
                             [] { return itk::ImageIOBase::Pointer(itk::TIFFImageIO::New()); });
}

// .lsm volumes, written page by page through Debian's libtiff, also hold the
// LSM tag that ITK's LSM writer writes.
TEST_F(TiffWriter, LsmVolumesHoldWhatTheLibrarysLsmWriterWrites) {
  expectWhatTheLibraryWrites(".lsm",
                             [] { return itk::ImageIOBase::Pointer(itk::LSMImageIO::New()); });
}

// Classic TIFF offsets are 32-bit: past 4 GiB the file must be BigTIFF.
TEST(TiffWriterLimits, BigTiffExactlyWhenTheFileWouldPassFourGiB) {
  constexpr std::uint64_t plane = 2048ull * 2048;
  EXPECT_FALSE(lamello::TIFFImageIO::needsBigTiff(1, plane, 4));
  EXPECT_FALSE(lamello::TIFFImageIO::needsBigTiff(1000, plane, 4));
  EXPECT_FALSE(lamello::TIFFImageIO::needsBigTiff(1023, plane, 4));
  EXPECT_TRUE(lamello::TIFFImageIO::needsBigTiff(1024, plane, 4));
  EXPECT_TRUE(lamello::TIFFImageIO::needsBigTiff(5000, plane, 4));
  // Small pages: the directories count too.
  EXPECT_FALSE(lamello::TIFFImageIO::needsBigTiff(900000, 64 * 64, 1));
  EXPECT_TRUE(lamello::TIFFImageIO::needsBigTiff(1000000, 64 * 64, 1));
}

// A volume of 4.1 GiB, one 2048 x 2048 slice repeated 1030 times, streamed
// in slabs: BigTIFF, every page there and right. Needs that much free disk.
TEST_F(TiffWriter, VolumePastFourGiBIsBigTiffAndReadsBack) {
  constexpr unsigned side = 2048;
  constexpr unsigned pages = 1030;
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(path("").c_str(), &disk), 0);
  const std::uint64_t free = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  if (free < 10ull << 30) {
    GTEST_SKIP() << "needs 10 GiB of free disk in " << path("") << ", has " << (free >> 20)
                 << " MiB; bench/run writes such a volume too";
  }
  const auto slice = makeSlice(side, side, 7);
  writeImage(slice.GetPointer(), path("slice.mha"));
  const ToolRun run =
      runTool({path("slice.mha"), "1", std::to_string(pages), path("big.tif")}, 600);
  ASSERT_EQ(run.exitStatus, 0) << run.err.substr(0, 600);
  EXPECT_GT(std::filesystem::file_size(path("big.tif")), 4ull << 30);
  const TiffFile file = openTiff(path("big.tif"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(TIFFIsBigTIFF(file.get()));
  EXPECT_EQ(TIFFNumberOfDirectories(file.get()), pages);
  for (const unsigned page : {0u, pages / 2, pages - 1}) {
    ASSERT_EQ(TIFFSetDirectory(file.get(), static_cast<tdir_t>(page)), 1);
    const Page read = readPage(file.get());
    EXPECT_EQ(read.pageNumber, page);
    EXPECT_TRUE(std::equal(read.pixels.begin(), read.pixels.end(), slice->GetBufferPointer()))
        << page;
  }
}

} // namespace
