#include "independent_readers.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkImageRegionIteratorWithIndex.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Values = std::vector<double>;

// The outputs that hold each type, as their libraries write and read it.
const std::vector<std::string> everyTypeOutputs = {".nii", ".nii.gz", ".hdr", ".nrrd", ".nhdr",
                                                   ".mha", ".mhd",    ".vtk", ".h5"};
// Starts from the outputs that hold every type and appends the narrower formats whose list names
// `type`. "uint32" is in none of the lists and keeps the nine common suffixes; "uint16" is in six
// and gets fifteen. A type added to a writer has to be added to its list here, or that pair goes
// untested.
std::vector<std::string> outputsHolding(const std::string& type) {
  std::vector<std::string> outputs = everyTypeOutputs;
  const auto add = [&](const std::vector<std::string>& types, const std::string& suffix) {
    if (std::find(types.begin(), types.end(), type) != types.end()) {
      outputs.push_back(suffix);
    }
  };
  add({"uint8", "int8", "uint16", "int16", "float32"}, ".tif");
  add({"uint8", "int8", "uint16", "int16", "float32", "float64"}, ".gipl");
  add({"uint8", "int8", "uint16", "int16", "float32", "float64"}, ".gipl.gz");
  add({"uint8", "uint16"}, ".lsm");
  add({"uint8", "uint16"}, ".pic");
  add({"uint8", "int16", "float32"}, ".spr");
  add({"uint8", "uint16"}, ".dcm");
  return outputs;
}

// The stem ties the two helpers together: writeSlices names its files stem + "s001.mha" and so on,
// and expectStacked passes lamello the pattern stem + "s%03d.mha". Two series in one test
// therefore need different stems, or the second overwrites the first.
class VolumeTypes : public ScratchTest {
protected:
  // Writes `count` MetaImage slices of T, s001.mha on, each value `value(x,
  // y, z)`, and returns every voxel, x fastest.
  template <typename T>
  Values writeSlices(const std::string& stem, unsigned width, unsigned height, unsigned count,
                     const std::function<double(unsigned, unsigned, unsigned)>& value) {
    using Image = itk::Image<T, 2>;
    Values all;
    for (unsigned z = 0; z < count; ++z) {
      const auto image = Image::New();
      const typename Image::SizeType size = {{width, height}};
      image->SetRegions(size);
      image->Allocate();
      for (itk::ImageRegionIteratorWithIndex<Image> it(image, image->GetLargestPossibleRegion());
           !it.IsAtEnd(); ++it) {
        const auto index = it.GetIndex();
        it.Set(static_cast<T>(value(index[0], index[1], z)));
      }
      // A loop of its own, with x innermost, fixes the order of the returned voxels whatever order
      // the iterator takes. The cast through T repeats the one made for the image: a value of
      // 8191.875 in a uint16 slice is stored as 8191, so 8191 is what must be expected.
      for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
          all.push_back(static_cast<double>(static_cast<T>(value(x, y, z))));
        }
      }
      // File numbers start at 1 while z starts at 0, to match the "1" that the runs pass as the
      // first slice.
      writeImage(image.GetPointer(), path(stem + sliceName(z + 1, ".mha")));
    }
    return all;
  }

  // Runs lamello with `options` over the slices of `stem` into each output,
  // and checks what the library and an independent reader read back.
  void expectStacked(const std::string& stem, unsigned count,
                     const std::vector<std::string>& options,
                     const std::vector<std::string>& outputs, const Values& expected,
                     const std::string& type) {
    for (const std::string& suffix : outputs) {
      SCOPED_TRACE(stem + " " + type + " " + suffix);
      const std::string output = path(stem + "volume" + suffix);
      std::vector<std::string> arguments = options;
      arguments.insert(arguments.end(),
                       {"--quiet", path(stem + "s%03d.mha"), "1", std::to_string(count), output});
      const ToolRun run = runTool(arguments, 120);
      // A fatal assertion leaves only this helper, so the remaining outputs of this call are
      // skipped but the calling test goes on with its next type.
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      const auto io = itk::ImageIOFactory::CreateImageIO(
          output.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
      ASSERT_TRUE(io);
      io->SetFileName(output);
      io->ReadImageInformation();
      // The stored type is checked from the header, because the read below converts voxels to
      // double and would hide a volume written in the wrong type.
      EXPECT_EQ(itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType()),
                libraryTypeName(type));
      // Double holds every value of the types tested here exactly, 32-bit integers included, so
      // the comparisons need no tolerance.
      const auto volume = readImage<itk::Image<double, 3>>(output);
      const double* voxels = volume->GetBufferPointer();
      // Must stop the check on a mismatch: std::equal below reads expected.size() voxels from a
      // bare pointer and would run past a smaller volume.
      ASSERT_EQ(volume->GetLargestPossibleRegion().GetNumberOfPixels(), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), voxels)) << "the library's read";
      const Values independent = readIndependently(output, path("scratch.raw"));
      EXPECT_TRUE(independent == expected) << "the independent read";
      // Removes by prefix rather than by name, since formats with a detached header leave a second
      // file beside the output. The slices stay for the next output: "s16s001.mha" does not start
      // with "s16volume".
      for (const auto& entry : std::filesystem::directory_iterator(path(""))) {
        if (entry.path().filename().string().rfind(stem + "volume", 0) == 0) {
          std::filesystem::remove(entry.path());
        }
      }
    }
  }

  // Translates lamello's type names into the ones ITK prints for a component type. An unlisted
  // name gives "?", which equals none of them, so the caller's comparison fails instead of passing
  // by accident.
  static std::string libraryTypeName(const std::string& type) {
    const std::pair<const char*, const char*> names[] = {
        {"uint8", "unsigned_char"}, {"int8", "char"},           {"uint16", "unsigned_short"},
        {"int16", "short"},         {"uint32", "unsigned_int"}, {"int32", "int"},
        {"float32", "float"},       {"float64", "double"}};
    for (const auto& [ours, library] : names) {
      if (type == ours) {
        return library;
      }
    }
    return "?";
  }
};

// Slices of each type, stacked into every type that holds their values and
// every output that holds that type: the values as they were, read back by
// the library and by a reader outside ITK.
TEST_F(VolumeTypes, EveryTypeReachesEveryOutputThatHoldsIt) {
  // Spreads values over the range in 104 steps. Voxel (0, 0, 0) gets `low`; voxel (4, 4, 1) gives
  // 52 + 116 + 41 = 209, which is 104 modulo 105, the top step. Both ends of a type are thus
  // reached, where a wrong sign or width would show.
  const auto spread = [](double low, double high) {
    return [=](unsigned x, unsigned y, unsigned z) {
      const double step = (high - low) / 104.0;
      return low + step * ((x * 13 + y * 29 + z * 41) % 105);
    };
  };
  // Building this array writes all the slices, so they are on disk before the first run. Each list
  // names only types that hold the source's values exactly: uint32 goes to float64 but not to
  // float32, whose 24-bit significand would round large values.
  const struct Source {
    std::string stem;
    Values values;
    std::vector<std::string> types;
  } sources[] = {
      {"u16",
       writeSlices<std::uint16_t>("u16", 7, 5, 3, spread(0, 65535)),
       {"uint16", "uint32", "int32", "float32", "float64"}},
      {"s16",
       writeSlices<std::int16_t>("s16", 7, 5, 3, spread(-32768, 32767)),
       {"int16", "int32", "float32"}},
      {"s8", writeSlices<std::int8_t>("s8", 7, 5, 3, spread(-128, 127)), {"int8", "int16"}},
      {"u32",
       writeSlices<std::uint32_t>("u32", 7, 5, 3, spread(0, 4294967295.0)),
       {"uint32", "float64"}},
      {"f32", writeSlices<float>("f32", 7, 5, 3, spread(-1.5e6, 2.25e6)), {"float32", "float64"}},
  };
  for (const Source& source : sources) {
    for (const std::string& type : source.types) {
      expectStacked(source.stem, 3, {"--type=" + type}, outputsHolding(type), source.values, type);
    }
  }
  // The first slice's own type.
  expectStacked("s16", 3, {"--type=native"}, {".nrrd", ".tif"}, sources[1].values, "int16");
}

// Volumes of two slabs, 16 bits a voxel, to outputs of each way of writing
// them: deflated on the workers, HDF5 chunks, TIFF pages, each byte order.
TEST_F(VolumeTypes, SixteenBitVolumesOfSeveralSlabs) {
  // The modulus keeps values within 16 bits, so the cast to uint16 changes nothing: x = 25 on the
  // first row gives 67775 - 65536 = 2239. Neighbours differ in every direction, so swapped bytes,
  // rows or planes would not compare equal.
  const auto value = [](unsigned x, unsigned y, unsigned z) {
    return static_cast<double>((x * 2711u + y * 977u + z * 7919u) % 65536u);
  };
  // 512 x 300 x 110 voxels of two bytes make 33,792,000 bytes of voxel data.
  const Values values = writeSlices<std::uint16_t>("", 512, 300, 110, value);
  expectStacked("", 110, {"--type=uint16"},
                {".nii.gz", ".nhdr", ".h5", ".tif", ".lsm", ".pic", ".gipl.gz", ".vtk"}, values,
                "uint16");
  // Subtracting 32768 moves 0..65535 onto -32768..32767, the whole int16 range, without clipping.
  const Values signedValues = writeSlices<std::int16_t>(
      "s", 512, 300, 110, [&](auto x, auto y, auto z) { return value(x, y, z) - 32768; });
  expectStacked("s", 110, {"--type=int16"}, {".spr", ".gipl"}, signedValues, "int16");
}

// An output that cannot hold the type is refused in one line, before any
// slice is read: here the slices do not even exist.
TEST_F(VolumeTypes, AnOutputThatCannotHoldTheTypeIsRefusedFirst) {
  // Each message is matched as the start of the line after the file name, so an entry may stop
  // early, as the int32 one does.
  const struct {
    std::string type;
    std::string output;
    std::string message;
  } cases[] = {
      {"uint32", "v.pic", "BioRadImageIO writes no uint32 volume; it writes uint8, uint16"},
      {"int8", "v.spr", "StimulateImageIO writes no int8 volume; it writes uint8, int16, float32"},
      {"float64", "v.tif",
       "TIFFImageIO writes no float64 volume; it writes uint8, int8, uint16, int16, float32"},
      {"float32", "v.dcm", "GDCMImageIO writes no float32 volume; it writes uint8, uint16"},
      {"int32", "v.gipl", "GiplImageIO writes no int32 volume;"},
      {"uint16", "v.jpg", "JPEGImageIO writes no uint16 volume; it writes uint8"},
  };
  for (const auto& c : cases) {
    const ToolRun run =
        runTool({"--quiet", "--type=" + c.type, path("none%03d.png"), "1", "2", path(c.output)});
    // Status, empty standard output, a single error line and no file at the output path together
    // show that the refusal left nothing behind.
    EXPECT_EQ(run.exitStatus, 1) << c.output;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("lamello: \"" + path(c.output) + "\": " + c.message, 0), 0u) << run.err;
    EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path(c.output)));
  }
}

// The cast warning gives the range of the values that are numbers and
// counts the NaN apart, wherever they stand, a slice of NaN alone too.
TEST_F(VolumeTypes, TheCastWarningCountsNaNApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  writeSlices<float>("", 4, 3, 3, [&](unsigned x, unsigned y, unsigned z) {
    return z == 2 || x + y == 0 ? nan : 100.0 * z + x - 3;
  });
  const ToolRun run = runTool({"--quiet", path("s%03d.mha"), "1", "3", path("v.nrrd")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "lamello: warning: 3 of 3 slices hold values outside 0 to 255, the first " +
                         path("s001.mha") +
                         " (values seen from -3 to 100, and 14 NaN); the library's cast to 8 "
                         "bits changes them: --type=native keeps them, --map maps them\n");
}

// Each map, against values this test works out itself: shifts that floor
// negative values, windows clamped at both ends, minmax over the series.
TEST_F(VolumeTypes, MapsGiveTheValuesWorkedOutHere) {
  const auto value = [](unsigned x, unsigned y, unsigned z) {
    return -2000.0 + ((x * 37 + y * 101 + z * 211) % 8001);
  };
  const Values values = writeSlices<std::int16_t>("", 9, 7, 4, value);
  const double lowest = *std::min_element(values.begin(), values.end());
  const double highest = *std::max_element(values.begin(), values.end());
  const auto clamp = [](double v, double low, double high) {
    return v < low ? low : v > high ? high : v;
  };
  const auto windowed = [&](double lo, double hi, double typeLow, double typeHigh, bool round) {
    Values out;
    for (const double v : values) {
      double mapped = typeLow + (v - lo) / (hi - lo) * (typeHigh - typeLow);
      mapped = round ? std::round(mapped) : mapped;
      out.push_back(clamp(mapped, typeLow, typeHigh));
    }
    return out;
  };
  const auto shifted = [&](int bits, double typeLow, double typeHigh) {
    Values out;
    for (const double v : values) {
      // An arithmetic shift of the integer value.
      out.push_back(clamp(static_cast<double>(static_cast<int>(v) >> bits), typeLow, typeHigh));
    }
    return out;
  };
  const struct {
    std::vector<std::string> options;
    std::string type;
    Values expected;
  } cases[] = {
      {{"--map=shift=4"}, "uint8", shifted(4, 0, 255)},
      {{"--map=shift=2", "--type=int16"}, "int16", shifted(2, -32768, 32767)},
      {{"--map=shift=0", "--type=int8"}, "int8", shifted(0, -128, 127)},
      {{"--map=window=-500,1500"}, "uint8", windowed(-500, 1500, 0, 255, true)},
      {{"--map=window=-500,1500", "--type=int8"}, "int8", windowed(-500, 1500, -128, 127, true)},
      {{"--type=float32", "--map=window=-500,1500"}, "float32", windowed(-500, 1500, 0, 1, false)},
      {{"--type=uint16", "--map=minmax"}, "uint16", windowed(lowest, highest, 0, 65535, true)},
      // A window as wide as doubles go puts every value at its middle; one
      // narrower than the smallest normal double still splits at LO.
      {{"--map=window=-1.7e308,1.7e308"}, "uint8", Values(values.size(), 128)},
      {{"--type=float32", "--map=window=-1.7e308,1.7e308"}, "float32", Values(values.size(), 0.5)},
      {{"--map=window=0,1e-320"}, "uint8", windowed(0, 1e-320, 0, 255, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    const std::string output = path("mapped.nrrd");
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"--quiet", path("s%03d.mha"), "1", "4", output});
    const ToolRun run = runTool(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "") << "a map warns of no changed values";
    Values read = readIndependently(output, path("scratch.raw"));
    if (c.type == "float32") {
      // Stored as float: compare at its precision.
      Values expected;
      for (const double v : c.expected) {
        expected.push_back(static_cast<float>(v));
      }
      EXPECT_TRUE(read == expected);
    } else {
      EXPECT_TRUE(read == c.expected);
    }
  }
}

} // namespace
