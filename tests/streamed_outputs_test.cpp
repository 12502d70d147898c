#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkImageSeriesReader.h"
#include "itkNiftiImageIO.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The library's NIfTI handler, not the one lamello registers.
class LibraryNifti : public itk::NiftiImageIO {
public:
  using Pointer = itk::SmartPointer<LibraryNifti>;
  itkFactorylessNewMacro(LibraryNifti);
};

class StreamedOutputs : public ScratchTest {
protected:
  // What ITK's whole-volume writer writes for the series lamello stacks.
  void writeAsTheLibraryDoes(const std::string& pattern, unsigned count,
                             const std::string& output) {
    std::vector<std::string> names;
    for (unsigned i = 1; i <= count; ++i) {
      char name[4096];
      std::snprintf(name, sizeof name, path(pattern).c_str(), i);
      names.emplace_back(name);
    }
    const auto reader = itk::ImageSeriesReader<VolumeImage>::New();
    reader->SetFileNames(names);
    reader->Update();
    writeImage(reader->GetOutput(), path(output), LibraryNifti::New());
  }

  static std::string contentsOf(const std::string& fileName) {
    return endsWith(fileName, ".gz") ? gunzippedContents(fileName) : fileContents(fileName);
  }

  // The files of a NIfTI output: the header's, and the data's if another.
  static std::vector<std::string> filesOf(const std::string& name) {
    const bool gz = endsWith(name, ".gz");
    const std::string plain = gz ? name.substr(0, name.size() - 3) : name;
    if (endsWith(plain, ".nii")) {
      return {name};
    }
    const std::string base = plain.substr(0, plain.size() - 4);
    return {base + ".hdr" + (gz ? ".gz" : ""), base + ".img" + (gz ? ".gz" : "")};
  }

  void expectTheLibrarysBytes(const std::string& pattern, unsigned count) {
    for (const std::string suffix : {".nii", ".nii.gz", ".hdr", ".img", ".hdr.gz", ".img.gz"}) {
      SCOPED_TRACE(suffix);
      const ToolRun run =
          runTool({path(pattern), "1", std::to_string(count), path("lamello" + suffix)}, 120);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      writeAsTheLibraryDoes(pattern, count, "library" + suffix);
      const auto ours = filesOf(path("lamello" + suffix));
      const auto theirs = filesOf(path("library" + suffix));
      ASSERT_EQ(ours.size(), theirs.size());
      for (std::size_t f = 0; f < ours.size(); ++f) {
        SCOPED_TRACE(ours[f]);
        const std::string expected = contentsOf(theirs[f]);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(contentsOf(ours[f]) == expected);
        if (endsWith(ours[f], ".gz")) {
          const std::string test = "gzip -t '" + ours[f] + "'";
          EXPECT_EQ(std::system(test.c_str()), 0) << test;
        }
      }
    }
  }
};

// A volume of several slabs, each deflated on several threads.
TEST_F(StreamedOutputs, NiftiInSlabsIsTheLibrarysWholeVolumeWrite) {
  for (unsigned i = 1; i <= 110; ++i) {
    writeImage(makeSlice(512, 512, i).GetPointer(), path(sliceName(i, ".mha")));
  }
  expectTheLibrarysBytes("s%03d.mha", 110);
}

// A DICOM series: origin, spacing and direction in the header.
TEST_F(StreamedOutputs, NiftiHeadersKeepTheSeriesGeometry) {
  for (unsigned i = 1; i <= 4; ++i) {
    const auto slice = makeSlice(9, 6, i);
    slice->SetSpacing(SliceImage::SpacingType(std::vector<double>{0.5, 0.75}.data()));
    writeMrSlice(slice, 10.0 + 2.5 * i, path(sliceName(i, ".dcm")));
  }
  expectTheLibrarysBytes("s%03d.dcm", 4);
}

} // namespace
