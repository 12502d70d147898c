// lamello's own handler lookup must pick what the library's lookup picks,
// for every format under every name.
#include "common/file_names.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"
#include "slice_fixtures.h"
#include "table_handlers.h"
#include "tool_run.h"

#include "itkImageIOFactory.h"
#include "itkTIFFImageIO.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const formatSuffixes[] = {
    ".jpg", ".dcm",  ".bmp",  ".lsm", ".png",    ".tif",     ".vtk",  ".spr", ".pic", ".mha",
    ".nii", ".nrrd", ".gipl", ".h5",  ".nii.gz", ".gipl.gz", ".nhdr", ".hdr", ".mhd"};

class HandlerLookup : public ScratchTest {
protected:
  // A file of every format, each under its own suffix.
  std::vector<std::string> writeEveryFormat() {
    std::vector<std::string> files;
    for (const char* suffix : formatSuffixes) {
      files.push_back(path(std::string("x") + suffix));
      writeSliceFile(makeSlice(9, 6, 1), files.back());
    }
    return files;
  }

  // Every read suffix of every handler and of every format, in the case it
  // is listed in and in upper case, and no suffix.
  static std::vector<std::string> everyName() {
    std::set<std::string> suffixes{"", ".slice", ".gz"};
    const auto insertBothCases = [&](std::string suffix) {
      suffixes.insert(suffix);
      std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      suffixes.insert(suffix);
    };
    for (const char* suffix : formatSuffixes) {
      insertBothCases(suffix);
    }
    for (const lamello::FormatRegistration* format = lamello::formatRegistrationTable;
         format->registerHandler; ++format) {
      const auto handler = format->create();
      for (const std::string& suffix : handler->GetSupportedReadExtensions()) {
        insertBothCases(suffix);
      }
    }
    return {suffixes.begin(), suffixes.end()};
  }
};

std::string className(const itk::ImageIOBase* io) {
  return io ? io->GetNameOfClass() : "none";
}

// What a lookup gives: the class picked, or the failure it throws (a
// handler may throw on a file it was not made for).
std::string outcome(const std::function<itk::ImageIOBase::Pointer()>& lookUp) {
  try {
    return className(lookUp());
  } catch (const itk::ExceptionObject& error) {
    // Less the address of the handler that threw.
    return "throws " + withoutAddresses(error.GetDescription());
  }
}

bool takes(const lamello::FormatRegistration& format, const std::string& fileName) {
  try {
    return format.create()->CanReadFile(fileName.c_str());
  } catch (const itk::ExceptionObject&) {
    return false;
  }
}

// Each file is copied under every name (a header's data file stays where
// its header names it) and looked up both ways.
TEST_F(HandlerLookup, PicksTheLibrarysHandlerForEveryFormatUnderEveryName) {
  const std::vector<std::string> names = everyName();
  const std::vector<std::string> files = writeEveryFormat();
  std::size_t picked = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    for (const std::string& suffix : names) {
      // After the file's own suffix, and alone: some handlers look at the
      // first dot of a name.
      for (const std::string& renamed :
           {files[k] + ".as" + suffix, path("m" + std::to_string(k) + suffix)}) {
        std::filesystem::copy_file(files[k], renamed);
        const std::string library = outcome([&] {
          return itk::ImageIOFactory::CreateImageIO(renamed.c_str(), itk::IOFileModeEnum::ReadMode);
        });
        EXPECT_EQ(outcome([&] { return lamello::handlerForReading(renamed); }), library) << renamed;
        picked += library != "none";
      }
    }
  }
  EXPECT_GT(picked, files.size());
}

// The output-name column: lamello's lookup for writing picks what the
// library's picks for every name.
TEST_F(HandlerLookup, PicksTheLibrarysHandlerForWritingEveryName) {
  std::size_t picked = 0;
  for (const std::string& suffix : everyName()) {
    for (const std::string& name : {path("v" + suffix), path("v.gz" + suffix)}) {
      const std::string library = outcome([&] {
        return itk::ImageIOFactory::CreateImageIO(name.c_str(), itk::IOFileModeEnum::WriteMode);
      });
      EXPECT_EQ(outcome([&] { return lamello::handlerForWriting(name); }), library) << name;
      picked += library != "none";
    }
  }
  EXPECT_GT(picked, 20u);
}

// What the check column claims of a handler that decides by name: it takes
// no file of any format under a name that ends in none of its suffixes.
TEST_F(HandlerLookup, HandlersThatDecideByNameTakeOnlyTheirSuffixes) {
  const std::vector<std::string> names = everyName();
  const std::vector<std::string> files = writeEveryFormat();
  for (const lamello::FormatRegistration* format = lamello::formatRegistrationTable;
       format->registerHandler; ++format) {
    if (format->check != lamello::Check::name || format->registered == nullptr) {
      continue;
    }
    const auto handler = format->create();
    SCOPED_TRACE(handler->GetNameOfClass());
    std::vector<std::string> own;
    for (const std::string& suffix : handler->GetSupportedReadExtensions()) {
      own.push_back(lamello::lowerCase(suffix));
    }
    ASSERT_FALSE(own.empty());
    std::size_t taken = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::string& file = files[k];
      for (const std::string& suffix : names) {
        // No dot but the suffix's: some handlers look at the first dot.
        const std::string renamed = path("n" + std::to_string(k) + suffix);
        if (!std::filesystem::exists(renamed)) {
          std::filesystem::copy_file(file, renamed);
        }
        if (takes(*format, renamed)) {
          ++taken;
          const std::string lower = lamello::lowerCase(suffix);
          EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const std::string& s) {
            return endsWith(lower, s);
          })) << renamed;
        }
      }
    }
    EXPECT_GT(taken, 0u) << "takes none of the files: the test proves nothing of it";
  }
}

// A series whose slices are of several formats under one name: each slice
// gets the library's pick, whatever the slice before it got.
TEST_F(HandlerLookup, MixedSeriesGetTheLibrarysPickSliceBySlice) {
  const std::vector<SliceImage::Pointer> slices{makeSlice(9, 6, 1), makeSlice(9, 6, 2),
                                                makeSlice(9, 6, 3), makeSlice(9, 6, 4)};
  writeSliceFile(slices[0], path("s001.png"));
  writeSliceFile(slices[1], path("s002.png"), itk::TIFFImageIO::New());
  writeSliceFile(slices[2], path("s003.png"));
  writeMrSlice(slices[3], 0.0, path("s004.png"));
  for (unsigned i = 1; i <= 4; ++i) {
    const std::string name = path(sliceName(i, ".png"));
    EXPECT_EQ(
        className(lamello::handlerForReading(name)),
        className(itk::ImageIOFactory::CreateImageIO(name.c_str(), itk::IOFileModeEnum::ReadMode)))
        << name;
  }
  EXPECT_EQ(className(lamello::handlerForReading(path("s002.png"))), "TIFFImageIO");
  EXPECT_EQ(className(lamello::handlerForReading(path("s004.png"))), "GDCMImageIO");
}

// The libraries the dynamic loader loaded for a run of the tool.
std::string librariesLoadedBy(const std::vector<std::string>& arguments, ToolRun& run) {
  RunOptions options;
  options.environment = {"LD_DEBUG=files"};
  run = runTool(arguments, options);
  return run.err;
}

// GDCM's and HDF5's handler libraries load for the slices and the outputs
// that may be theirs, and for nothing else; the outputs are those of the
// handlers as lamello registers them either way.
TEST_F(HandlerLookup, DicomAndHdf5LibrariesLoadOnlyForTheirFilesAndOutputs) {
  const std::vector<SliceImage::Pointer> slices{makeSlice(9, 6, 1), makeSlice(9, 6, 2)};
  for (unsigned i = 1; i <= 2; ++i) {
    writeSliceFile(slices[i - 1], path(sliceName(i, ".png")));
    writeMrSlice(slices[i - 1], i, path(sliceName(i, ".dcm")));
    writeSliceFile(slices[i - 1], path(sliceName(i, ".spr")));
  }
  const struct {
    const char* input;
    const char* output;
    bool dicom;
    bool hdf5;
  } cases[] = {
      {"s%03d.png", "v.nrrd", false, false}, {"s%03d.png", "v.tif", false, false},
      {"s%03d.dcm", "v.nrrd", true, false},  {"s%03d.png", "v.dcm", true, false},
      {"s%03d.png", "v.h5", false, true},    {"s%03d.spr", "v.nrrd", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
    ToolRun run;
    const std::string loaded = librariesLoadedBy({path(c.input), "1", "2", path(c.output)}, run);
    ASSERT_EQ(run.exitStatus, 0) << run.err.substr(run.err.size() -
                                                   std::min<std::size_t>(run.err.size(), 2000));
    // The plugins load through the descriptor their checksum was taken
    // from; the libraries they need show which loaded.
    EXPECT_EQ(loaded.find("libITKIOGDCM") != std::string::npos, c.dicom);
    EXPECT_EQ(loaded.find("libITKIOHDF5") != std::string::npos, c.hdf5);
    std::filesystem::remove(path(c.output));
  }
}

// A slice no handler takes is reported as before: the library names every
// handler it tried, the lazily loaded ones among them, in table order.
TEST_F(HandlerLookup, AnUnreadableSliceNamesEveryHandlerInOrder) {
  writeBytes(path("s001.slice"), std::string(600, 'x'));
  const ToolRun run = runTool({path("s%03d.slice"), "1", "1", path("v.nrrd")});
  EXPECT_EQ(run.exitStatus, 1);
  std::string tried;
  for (const std::string& handler : tableHandlers()) {
    tried += "    " + handler + "\n";
  }
  EXPECT_NE(run.err.find("Tried to create one of the following:\n" + tried), std::string::npos)
      << run.err;
}

} // namespace

namespace {

// lamello copied to `root`/bin, with the plugins that `plugin` puts in
// `root`/lib/lamello (none, a copy, a cut copy...).
std::string
copiedTool(const std::string& root,
           const std::function<void(const std::string& built, const std::string& copy)>& plugin) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/lib/lamello");
  fs::copy_file(toolPath(), root + "/bin/lamello");
  const std::string built = fs::path(toolPath()).parent_path().parent_path() / "lib/lamello";
  for (const char* file : {"liblamello_dicom.so", "liblamello_hdf5.so"}) {
    plugin(built + "/" + file, root + "/lib/lamello/" + file);
  }
  return root + "/bin/lamello";
}

} // namespace

// A plugin that is missing, cut short or not the one lamello was built with
// is not run: its handler takes no file, one line says why, and the other
// formats go on.
TEST_F(HandlerLookup, APluginThatCannotBeLoadedTakesNoFile) {
  const std::vector<SliceImage::Pointer> slices{makeSlice(9, 6, 1), makeSlice(9, 6, 2)};
  // BioRad files show no signature, so the DICOM handler is asked of them.
  for (unsigned i = 1; i <= 2; ++i) {
    writeSliceFile(slices[i - 1], path(sliceName(i, ".pic")));
  }
  const struct {
    const char* what;
    std::function<void(const std::string&, const std::string&)> plugin;
    const char* why;
  } cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, "No such file or directory"},
      {"cut short",
       [](const std::string& built, const std::string& copy) {
         writeBytes(copy, fileContents(built).substr(0, 4096));
       },
       "is not the plugin lamello was built with"},
      {"another build's",
       [](const std::string& built, const std::string& copy) {
         writeBytes(copy, fileContents(built) + "x");
       },
       "is not the plugin lamello was built with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = path(std::string("root-") + c.what);
    RunOptions copied;
    copied.program = copiedTool(root, c.plugin);
    const ToolRun run = runTool({path("s%03d.pic"), "1", "2", path("v.nrrd")}, copied);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectPlanes(readImage(path("v.nrrd")), slices);
    EXPECT_NE(run.err.find("lamello: cannot load its GDCMImageIO: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    const ToolRun dicom = runTool({path("s%03d.pic"), "1", "2", path("v.dcm")}, copied);
    EXPECT_EQ(dicom.exitStatus, 1);
    EXPECT_NE(dicom.err.find("lamello: cannot load its GDCMImageIO: "), std::string::npos);
    EXPECT_NE(dicom.err.find("\nExceptionObject caught !\n"), std::string::npos) << dicom.err;
    EXPECT_NE(dicom.err.find("Could not create IO object for writing file"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path("v.dcm")));
  }
}

// Without /proc the executable's folder is unknown, and no plugin is loaded:
// not even one planted where the working folder would lead.
TEST_F(HandlerLookup, NoPluginLoadsWhereTheExecutablesFolderIsUnknown) {
  namespace fs = std::filesystem;
  const std::vector<SliceImage::Pointer> slices{makeSlice(9, 6, 1), makeSlice(9, 6, 2)};
  for (unsigned i = 1; i <= 2; ++i) {
    writeSliceFile(slices[i - 1], path(sliceName(i, ".png")));
  }
  fs::create_directories(path("work"));
  fs::create_directories(path("lib/lamello"));
  const fs::path built = fs::path(toolPath()).parent_path().parent_path() / "lib/lamello";
  fs::copy_file(built / "liblamello_dicom.so", path("lib/lamello/liblamello_dicom.so"));
  RunOptions withoutProc;
  withoutProc.program = "/usr/bin/unshare";
  withoutProc.workingDirectory = path("work");
  const ToolRun run = runTool({"--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount -t tmpfs none /proc || exit 77; exec \"$0\" \"$@\"",
                               toolPath(), path("s%03d.png"), "1", "2", path("v.dcm")},
                              withoutProc);
  if (run.exitStatus == 77 || run.err.rfind("unshare:", 0) == 0) {
    GTEST_SKIP() << "cannot hide /proc here: " << run.err;
  }
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("lamello: cannot load its GDCMImageIO: cannot find liblamello_dicom.so: "
                         "the executable's own path cannot be read from /proc/self/exe"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(path("v.dcm")));
}
