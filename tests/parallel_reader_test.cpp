#include "reading/parallel_series_reader.h"
#include "reading/series_record.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkGDCMImageIO.h"
#include "itkImageSeriesReader.h"
#include "itkMetaDataObject.h"
#include "itkMultiThreaderBase.h"
#include "itkOutputWindow.h"
#include "itkRGBPixel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

const unsigned threadCounts[] = {1, 2, 8};

// The suffixes of every handler that reads slices, and a DICOM series with
// slice positions, 16-bit and RGB slices for the conversions.
const char* const suffixes[] = {".jpg",  ".dcm", ".bmp", ".lsm",    ".png",    ".tif",
                                ".vtk",  ".spr", ".pic", ".mha",    ".nii",    ".nrrd",
                                ".gipl", ".h5",  ".mhd", ".nii.gz", ".gipl.gz"};

class ParallelReader : public ScratchTest {
protected:
  void TearDown() override {
    ::unsetenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(defaultThreads_);
    ScratchTest::TearDown();
  }

  // Series of every kind, each as a pattern of 5 slices.
  std::vector<std::string> writeEverySeries() {
    std::vector<std::string> patterns;
    for (const char* suffix : suffixes) {
      const std::string stem = std::string("f") + (suffix + 1) + "_";
      for (unsigned i = 1; i <= 5; ++i) {
        writeSliceFile(makeSlice(9, 6, i), path(stem + sliceName(i, suffix)));
      }
      patterns.push_back(path(stem + "s%03d" + suffix));
    }
    using Grey16 = itk::Image<std::uint16_t, 2>;
    using Rgb = itk::Image<itk::RGBPixel<std::uint8_t>, 2>;
    for (unsigned i = 1; i <= 5; ++i) {
      const auto grey = Grey16::New();
      grey->SetRegions(Grey16::SizeType{{9, 6}});
      grey->Allocate();
      const auto rgb = Rgb::New();
      rgb->SetRegions(Rgb::SizeType{{9, 6}});
      rgb->Allocate();
      for (unsigned p = 0; p < 54; ++p) {
        grey->GetBufferPointer()[p] = static_cast<std::uint16_t>(i * 4099 + p * 257);
        rgb->GetBufferPointer()[p].Set(i * 40, p * 4, 255 - p);
      }
      writeImage(grey.GetPointer(), path("g16_" + sliceName(i, ".png")));
      writeImage(rgb.GetPointer(), path("rgb_" + sliceName(i, ".png")));
      // An MR series whose positions give the slice spacing.
      writeMrSlice(makeSlice(9, 6, i), 10.0 + 2.5 * i, path("mr_" + sliceName(i, ".dcm")));
      // And one with a slice missing after the third.
      writeMrSlice(makeSlice(9, 6, i), 10.0 + 2.5 * (i + (i > 3 ? 1 : 0)),
                   path("gap_" + sliceName(i, ".dcm")));
    }
    for (const char* stem : {"g16_s%03d.png", "rgb_s%03d.png", "mr_s%03d.dcm", "gap_s%03d.dcm"}) {
      patterns.push_back(path(stem));
    }
    return patterns;
  }

  static std::vector<std::string> names(const std::string& pattern, unsigned count) {
    std::vector<std::string> list;
    for (unsigned i = 1; i <= count; ++i) {
      char name[4096];
      std::snprintf(name, sizeof name, pattern.c_str(), i);
      list.emplace_back(name);
    }
    return list;
  }

private:
  unsigned defaultThreads_ = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
};

// What the library writes to its output window, kept while it lives.
class OutputWindowText : public itk::OutputWindow {
public:
  using Pointer = itk::SmartPointer<OutputWindowText>;
  itkFactorylessNewMacro(OutputWindowText);
  void DisplayText(const char* text) override { text_ += text; }
  const std::string& text() const { return text_; }

private:
  std::string text_;
};

std::string dictionaryText(const itk::MetaDataDictionary& dictionary) {
  std::ostringstream text;
  for (const std::string& key : dictionary.GetKeys()) {
    text << key << "=";
    dictionary.Get(key)->Print(text);
  }
  return text.str();
}

// The volume, its geometry and the meta-data of every slice are those of the
// library's own series reader, at every thread count.
void expectReadAsTheLibraryReads(const std::vector<std::string>& names) {
  const auto library = itk::ImageSeriesReader<VolumeImage>::New();
  library->SetFileNames(names);
  library->Update();
  const VolumeImage* expected = library->GetOutput();
  for (const unsigned threads : threadCounts) {
    SCOPED_TRACE(threads);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    const auto reader = lamello::ParallelSeriesReader<std::uint8_t>::New();
    reader->SetSliceNames(lamello::SliceNames::listed(names));
    reader->Update();
    const VolumeImage* volume = reader->GetOutput();
    ASSERT_EQ(volume->GetLargestPossibleRegion(), expected->GetLargestPossibleRegion());
    EXPECT_TRUE(std::equal(volume->GetBufferPointer(),
                           volume->GetBufferPointer() +
                               volume->GetLargestPossibleRegion().GetNumberOfPixels(),
                           expected->GetBufferPointer()));
    EXPECT_EQ(volume->GetSpacing(), expected->GetSpacing());
    EXPECT_EQ(volume->GetOrigin(), expected->GetOrigin());
    EXPECT_EQ(volume->GetDirection(), expected->GetDirection());
    EXPECT_EQ(dictionaryText(volume->GetMetaDataDictionary()),
              dictionaryText(expected->GetMetaDataDictionary()));
    const auto window = OutputWindowText::New();
    const itk::OutputWindow::Pointer before = itk::OutputWindow::GetInstance();
    itk::OutputWindow::SetInstance(window);
    const auto& slices = *reader->GetMetaDataDictionaryArray();
    itk::OutputWindow::SetInstance(before);
    EXPECT_EQ(window->text(), "");
    const auto& expectedSlices = *library->GetMetaDataDictionaryArray();
    ASSERT_EQ(slices.size(), expectedSlices.size());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(dictionaryText(*slices[i]), dictionaryText(*expectedSlices[i])) << i;
    }
  }
}

TEST_F(ParallelReader, ReadsWhatTheLibrarysReaderReads) {
  for (const std::string& pattern : writeEverySeries()) {
    SCOPED_TRACE(pattern);
    expectReadAsTheLibraryReads(names(pattern, 5));
  }
}

// Series whose slices are read by several handlers: PNG slices, decoded
// while headers are read, with slices between them of handlers that decode
// after the headers or alone; raw NIfTI and NRRD slices, decoded while
// headers are read, with compressed or detached ones of the same handler.
TEST_F(ParallelReader, ReadsMixedSeriesAsTheLibraryReadsThem) {
  const std::vector<std::vector<const char*>> series = {
      {".png", ".png", ".png", ".dcm", ".png", ".png", ".mha", ".png", ".jpg", ".png"},
      {".png", ".png", ".vtk", ".png", ".nii", ".png", ".spr", ".png", ".nrrd", ".png"},
      {".nii", ".nii", ".nii", ".nii.gz", ".nii", ".nii", ".nrrd", ".nhdr", ".nrrd", ".nii"},
  };
  for (std::size_t s = 0; s < series.size(); ++s) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < series[s].size(); ++i) {
      list.push_back(path("m" + std::to_string(s) + "_" + sliceName(i + 1, series[s][i])));
      writeSliceFile(makeSlice(9, 6, i + 1), list.back());
    }
    expectReadAsTheLibraryReads(list);
  }
}

// Slices with a side of 1 stack along an earlier dimension, and a slice file
// that holds a volume is read whole, as the library's reader does both.
TEST_F(ParallelReader, ReadsSlicesOfOneRowOrColumnAndVolumeFiles) {
  const struct { unsigned width, height; } shapes[] = {{9, 1}, {1, 6}, {1, 1}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
    std::vector<std::string> list;
    for (unsigned i = 1; i <= 4; ++i) {
      list.push_back(path(std::to_string(shape.width) + "x" + std::to_string(shape.height) + "_" +
                          sliceName(i, ".png")));
      writeSliceFile(makeSlice(shape.width, shape.height, i), list.back());
    }
    expectReadAsTheLibraryReads(list);
  }
  const auto volume = VolumeImage::New();
  volume->SetRegions(VolumeImage::SizeType{{9, 6, 4}});
  volume->Allocate();
  for (unsigned p = 0; p < 9 * 6 * 4; ++p) {
    volume->GetBufferPointer()[p] = static_cast<std::uint8_t>(p * 7);
  }
  writeImage(volume.GetPointer(), path("volume.nii"));
  expectReadAsTheLibraryReads({path("volume.nii")});
}

// The tool writes the same bytes at every thread count.
TEST_F(ParallelReader, OutputBytesDoNotDependOnTheThreadCount) {
  for (const std::string& pattern : writeEverySeries()) {
    SCOPED_TRACE(pattern);
    std::string first;
    for (const unsigned threads : threadCounts) {
      ::setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", std::to_string(threads).c_str(), 1);
      const ToolRun run = runTool({pattern, "1", "5", path("v.nrrd")});
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      const std::string bytes = fileContents(path("v.nrrd"));
      if (threads == threadCounts[0]) {
        first = bytes;
      }
      EXPECT_TRUE(bytes == first) << threads << " threads";
    }
  }
}

// A failing series reports its first failure in list order, header or
// pixels, as the library's reader does, reading slice after slice: the same
// at every thread count and in every run. (Broken JPEG slices fail while
// their pixels are decoded.) Slices of 1024 x 1024 make two slabs, the
// second read while the first is written; the first reads every header,
// and a header that fails in the second waits for the slices before it.
TEST_F(ParallelReader, FailuresAreTheFirstInListOrderWhateverTheThreads) {
  const struct {
    const char* what;
    std::vector<unsigned> missing, wider, broken;
    unsigned culprit;
    unsigned side = 9;
  } cases[] = {
      {"missing slice", {7}, {}, {}, 7},
      {"size mismatch", {}, {9}, {}, 9},
      {"broken slice", {}, {}, {11}, 11},
      {"broken 5, then missing 12", {12}, {}, {5}, 5},
      {"missing 4, then broken 10", {4}, {}, {10}, 4},
      {"two broken slices", {}, {}, {6, 14}, 6},
      {"missing slice in the slab read ahead", {13}, {}, {}, 13, 1024},
      {"size mismatch in the slab read ahead", {}, {15}, {}, 15, 1024},
      {"broken slice in the slab read ahead", {}, {}, {14}, 14, 1024},
      {"broken 14, then missing 15", {15}, {}, {14}, 14, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path(""));
    std::filesystem::create_directories(path(""));
    for (unsigned i = 1; i <= 16; ++i) {
      const bool wider = std::count(c.wider.begin(), c.wider.end(), i) != 0;
      writeSliceFile(makeSlice(c.side + (wider ? 1 : 0), c.side == 9 ? 6 : c.side, i),
                     path(sliceName(i, ".jpg")));
    }
    for (const unsigned i : c.missing) {
      std::filesystem::remove(path(sliceName(i, ".jpg")));
    }
    for (const unsigned i : c.broken) {
      const std::string name = path(sliceName(i, ".jpg"));
      std::filesystem::resize_file(name, std::filesystem::file_size(name) * 3 / 4);
    }
    std::string expected;
    for (int round = 0; round < 3; ++round) {
      for (const unsigned threads : {1u, 8u}) {
        ::setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", std::to_string(threads).c_str(), 1);
        const ToolRun run = runTool({path("s%03d.jpg"), "1", "16", path("v.mha")});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, listing(1, 16, ".jpg"));
        EXPECT_NE(run.err.find(path(sliceName(c.culprit, ".jpg"))), std::string::npos) << run.err;
        const std::string report = withoutAddresses(run.err);
        if (expected.empty()) {
          expected = report;
        }
        EXPECT_EQ(report, expected) << threads << " threads, round " << round;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(path("v.mha")));
  }
}

// A progress line goes to standard error only when it is a terminal, and is
// cleared at the end.
TEST_F(ParallelReader, ShowsProgressOnATerminalOnly) {
  for (unsigned i = 1; i <= 200; ++i) {
    writeSliceFile(makeSlice(512, 512, i), path(sliceName(i, ".png")));
  }
  ::setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "1", 1);
  const std::vector<std::string> arguments = {path("s%03d.png"), "1", "200", path("v.nrrd")};
  const ToolRun piped = runTool(arguments);
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    // A second at least, for a line drawn five times a second.
    ::setenv("LD_PRELOAD", CHANGE_SHIM_PATH, 1);
    ::setenv("LAMELLO_TEST_OPEN_DELAY_MS", "5", 1);
    std::string program = toolPath();
    std::vector<char*> argv = {program.data()};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  char block[4096];
  for (ssize_t n; (n = ::read(terminal, block, sizeof block)) > 0;) {
    shown.append(block, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find(" of 200 slices read, "), std::string::npos) << shown;
  EXPECT_TRUE(endsWith(shown, "\r\033[K")) << shown;
}

} // namespace

// The sampling along the stack is checked from the positions each piece
// notes: a piece noted again (read ahead, failed, read again) counts once,
// and the step where two parts meet is checked when their records merge.
TEST(SeriesRecord, ChecksEveryStepOnceWhateverThePiecesAndParts) {
  using Point = lamello::SeriesRecord::Point;
  const auto at = [](double z) {
    Point point;
    point[0] = 1;
    point[1] = 2;
    point[2] = z;
    return point;
  };
  // Slices 2 mm apart but for a step of 3 mm, from slice 4 to slice 5.
  const auto z = [](std::size_t slice) { return 2.0 * slice + (slice >= 5 ? 1.0 : 0.0); };
  const std::vector<std::vector<std::pair<std::size_t, std::size_t>>> arrangements = {
      {{0, 10}},
      {{0, 4}, {4, 10}, {4, 10}},
      {{6, 10}, {0, 6}},
      {{0, 5}, {5, 10}},
  };
  for (const auto& pieces : arrangements) {
    for (const bool parts : {false, true}) {
      lamello::SeriesRecord whole(10);
      for (const auto& [first, end] : pieces) {
        lamello::SeriesRecord part(10);
        lamello::SeriesRecord& record = parts ? part : whole;
        for (std::size_t slice = first; slice < end; ++slice) {
          record.notePosition(slice, at(z(slice)), 2.0);
        }
        if (parts) {
          whole.merge(lamello::SeriesRecord::decoded(part.encoded(), 10));
        }
      }
      EXPECT_DOUBLE_EQ(whole.mostDeviation(2.0), 1.0) << pieces.size() << " pieces" << parts;
    }
  }
}
