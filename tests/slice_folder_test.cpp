#include "dicom_fixtures.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class SliceFolders : public ScratchTest {
protected:
  // A folder of DICOM slices named by their UIDs, written by pydicom.
  void writeFolder(const std::string& kind) {
    const std::string command = "/usr/bin/python3 " LAMELLO_SOURCE_DIR "/tests/dicom_folder.py " +
                                kind + " '" + path(kind) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // A folder of other encoders' DICOM files (tests/encoders_folder.py), and
  // where asked the same for a reader without JPEG-LS.
  void writeEncoded(const std::string& kind, const std::string& reference = "") {
    const std::string command =
        "/usr/bin/python3 " LAMELLO_SOURCE_DIR "/tests/encoders_folder.py " + kind + " '" +
        path(kind) + "'" + (reference.empty() ? "" : " '" + path(reference) + "'");
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Whether two NIfTI volumes hold the same voxels at the same places, by
  // nibabel, each turned to its closest canonical axes.
  bool sameInTheWorld(const std::string& a, const std::string& b) {
    const std::string command =
        "/usr/bin/python3 -c \"import nibabel, numpy, sys\n"
        "a, b = (nibabel.as_closest_canonical(nibabel.load(f)) for f in sys.argv[1:])\n"
        "sys.exit(0 if a.shape == b.shape and numpy.allclose(a.affine, b.affine, atol=1e-4) and "
        "numpy.array_equal(numpy.asarray(a.dataobj), numpy.asarray(b.dataobj)) else 1)\" '" +
        a + "' '" + b + "'";
    return std::system(command.c_str()) == 0;
  }

  // dcm2niix's volumes of a folder, and what it said (it ends with status
  // 1 where it made a volume of uneven slices).
  std::vector<std::string> dcm2niix(const std::string& kind, std::string& said) {
    fs::create_directories(path(kind + "-dcm2niix"));
    const std::string command = "dcm2niix -b n -f %d -o '" + path(kind + "-dcm2niix") + "' '" +
                                path(kind) + "' > '" + path("said.txt") + "' 2>&1";
    std::system(command.c_str());
    said = fileContents(path("said.txt"));
    std::vector<std::string> volumes;
    for (const auto& entry : fs::directory_iterator(path(kind + "-dcm2niix"))) {
      volumes.push_back(entry.path().string());
    }
    std::sort(volumes.begin(), volumes.end());
    return volumes;
  }
};

// A folder of shuffled UID-named slices is stacked in the order of their
// positions: dcm2niix's voxels, in world space; a folder of two series is
// refused in one line per series until --series picks one, the split
// dcm2niix makes; an object that is no image is skipped and counted.
TEST_F(SliceFolders, ADicomFolderIsStackedAsDcm2niixStacksIt) {
  for (const char* kind : {"plain", "two", "others"}) {
    writeFolder(kind);
  }
  std::string said;
  const auto plain = dcm2niix("plain", said);
  ASSERT_EQ(plain.size(), 1u) << said;
  const ToolRun run =
      runTool({"--quiet", "--type=native", "--folder=" + path("plain"), path("plain.nii")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(sameInTheWorld(path("plain.nii"), plain[0]));

  const auto two = dcm2niix("two", said);
  ASSERT_EQ(two.size(), 2u) << said;
  const ToolRun refused = runTool({"--quiet", "--folder=" + path("two"), path("two.nii")});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err.rfind("lamello: \"" + path("two") +
                                  "\" holds 2 series: --series=UID, NUMBER or DESCRIPTION picks "
                                  "one\nlamello:   1.2.826.0.1.3680043.8.498.2  number 2  "
                                  "\"axial\"  10 slices  10 x 12 unsigned_short  orientation "
                                  "1,0,0,0,1,0\nlamello:   1.2.826.0.1.3680043.8.498.3  number 1  "
                                  "\"localizer\"  3 slices",
                              0),
            0u)
      << refused.err;
  EXPECT_FALSE(fs::exists(path("two.nii")));
  // Each of dcm2niix's two, by each of the ways to name it.
  const struct {
    std::string series;
    std::string reference;
  } picks[] = {{"axial", two[0]},
               {"2", two[0]},
               {"1.2.826.0.1.3680043.8.498.3", two[1]},
               {"localizer", two[1]}};
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.series);
    const ToolRun picked = runTool({"--quiet", "--type=native", "--folder=" + path("two"),
                                    "--series=" + pick.series, path("pick.nii")});
    ASSERT_EQ(picked.exitStatus, 0) << picked.err;
    EXPECT_TRUE(sameInTheWorld(path("pick.nii"), pick.reference));
  }
  const ToolRun none =
      runTool({"--quiet", "--folder=" + path("two"), "--series=sagittal", path("pick.nii")});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_NE(none.err.find("holds 2 series, and 0 of them are \"sagittal\""), std::string::npos)
      << none.err;

  const ToolRun others =
      runTool({"--quiet", "--type=native", "--folder=" + path("others"), path("others.nii")});
  ASSERT_EQ(others.exitStatus, 0) << others.err;
  EXPECT_EQ(others.err,
            "lamello: \"" + path("others") + "\": files skipped: 1 multi-frame, 1 not an image\n");
  EXPECT_TRUE(sameInTheWorld(path("others.nii"), plain[0]));

  // A media's file set, its DICOMDIR at the top and the slices in folders.
  writeFolder("dicomdir");
  const ToolRun media = runTool({"--quiet", "--type=native", "--recursive",
                                 "--folder=" + path("dicomdir"), path("media.nii")});
  ASSERT_EQ(media.exitStatus, 0) << media.err;
  EXPECT_EQ(media.err, "lamello: \"" + path("dicomdir") + "\": files skipped: 1 a DICOMDIR\n");
  EXPECT_TRUE(sameInTheWorld(path("media.nii"), plain[0]));

  // Transfer syntaxes mixed by gdcmconv: RLE, JPEG 2000, lossless JPEG.
  fs::copy(path("plain"), path("mixed"));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(path("mixed"))) {
    files.push_back(entry.path().string());
  }
  const char* const syntaxes[] = {"--rle", "--j2k", "--jpeg --lossless"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i % 4 != 3) {
      convert(files[i], syntaxes[i % 4]);
    }
  }
  const ToolRun mixed =
      runTool({"--quiet", "--type=native", "--folder=" + path("mixed"), path("mixed.nii")});
  ASSERT_EQ(mixed.exitStatus, 0) << mixed.err;
  EXPECT_TRUE(sameInTheWorld(path("mixed.nii"), plain[0]));
}

// A missing slice, a step longer than the rest and a tilted gantry are
// refused in one line each, with the slices and the steps; --allow-uneven
// stacks them with the line as a warning. dcm2niix warns of the first two.
TEST_F(SliceFolders, GapsUnevenStepsAndATiltAreRefusedUnlessAllowed) {
  const struct {
    const char* kind;
    std::string says;
    std::string dcm2niixSays;
  } cases[] = {
      {"gap", ": a step of 5 mm, the median step 2.5 mm (missing slices?)", "Missing images?"},
      {"uneven", ": steps from 2.5 to 3 mm about the median 2.5 mm", "Interslice distance varies"},
      {"tilt", "\": the positions run 16.7 degrees off the slices' normal (a gantry tilt)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    writeFolder(c.kind);
    std::string said;
    dcm2niix(c.kind, said);
    EXPECT_NE(said.find(c.dcm2niixSays), std::string::npos) << said;
    const std::vector<std::string> command = {"--quiet", "--type=native",
                                              "--folder=" + path(c.kind), path("v.nii")};
    const ToolRun refused = runTool(command);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(
        refused.err.find(c.says + "\nlamello: --allow-uneven stacks the slices as they are\n"),
        std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(path("v.nii")));
    std::vector<std::string> allowed = command;
    allowed.insert(allowed.begin(), "--allow-uneven");
    const ToolRun run = runTool(allowed);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.rfind("lamello: warning: \"" + path(c.kind) + "\": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    fs::remove(path("v.nii"));
  }
}

// A folder of other slices is listed in the natural order of its names:
// numbers by their value, leading zeros first among equal values, widths
// mixed; names that differ in two runs of digits are refused.
TEST_F(SliceFolders, OtherSlicesComeInTheNaturalOrderOfTheirNames) {
  fs::create_directories(path("z"));
  const std::vector<std::string> names = {"z10.png",  "z2.png", "z010.png", "z1.png",
                                          "z100.png", "z9.png", "z0010.png"};
  unsigned value = 1;
  for (const std::string& name : names) {
    writeImage(makeSlice(6, 4, value++).GetPointer(), path("z/" + name));
  }
  writeBytes(path("z/notes.txt"), "not a slice");
  ASSERT_EQ(::mkfifo(path("z/fifo").c_str(), 0600), 0);
  // What a run into the folder stages is no slice, however deep.
  fs::create_directories(path("z/.lamello-staging-abc/files"));
  writeImage(makeSlice(6, 4, 99).GetPointer(), path("z/.lamello-staging-abc/files/z5.png"));
  // The order the test makes itself: by value, then more leading zeros.
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    const unsigned long va = std::stoul(a.substr(1)), vb = std::stoul(b.substr(1));
    return va != vb ? va < vb : a.size() > b.size();
  });
  const ToolRun run = runTool({"--recursive", "--folder=" + path("z"), path("v.nrrd")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::string listing;
  for (const std::string& name : expected) {
    listing += "File: " + path("z/" + name) + "\n";
  }
  EXPECT_EQ(run.out, listing);
  EXPECT_EQ(run.err, "lamello: \"" + path("z") +
                         "\": files skipped: 1 no handler reads, 1 not a regular file\n");
  // A folder it cannot list, named.
  if (::geteuid() == 0) {
    fs::create_directories(path("z/closed"));
    fs::permissions(path("z/closed"), fs::perms::none);
    fs::permissions(path(""), fs::perms::all);
    RunOptions nobody;
    nobody.uid = 65534;
    const ToolRun closed =
        runTool({"--quiet", "--recursive", "--folder=" + path("z"), "/tmp/none.nrrd"}, nobody);
    EXPECT_EQ(closed.err, "lamello: --folder=" + path("z") + ": \"" + path("z/closed") +
                              "\" cannot be listed: Permission denied\n");
    fs::permissions(path("z/closed"), fs::perms::owner_all);
  }

  fs::create_directories(path("two-runs"));
  writeImage(makeSlice(6, 4, 1).GetPointer(), path("two-runs/a1b2.png"));
  writeImage(makeSlice(6, 4, 2).GetPointer(), path("two-runs/a2b1.png"));
  const ToolRun refused = runTool({"--quiet", "--folder=" + path("two-runs"), path("w.nrrd")});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "lamello: the names in \"" + path("two-runs") +
                             "\" differ in more than one run of digits (\"" +
                             path("two-runs/a1b2.png") + "\", \"" + path("two-runs/a2b1.png") +
                             "\"): --files gives their order\n");
}

// The sidecar holds what dcm2niix's JSON holds of the fields both write,
// the slices as stacked, and no identity unless asked; it is committed
// with the volume, or not at all.
TEST_F(SliceFolders, TheSidecarHoldsTheAcquisitionAndNoIdentity) {
  writeFolder("plain");
  fs::create_directories(path("json"));
  const std::string made =
      "dcm2niix -b y -f x -o '" + path("json") + "' '" + path("plain") + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(made.c_str()), 0);
  ASSERT_EQ(
      runTool({"--quiet", "--sidecar", "--folder=" + path("plain"), path("v.nii.gz")}).exitStatus,
      0);
  const std::string check =
      "/usr/bin/python3 -c \"import json, sys\n"
      "ours, theirs = (json.load(open(f)) for f in sys.argv[1:3])\n"
      "both = set(ours) & set(theirs)\n"
      "assert len(both) >= 9, both\n"
      "assert all(ours[k] == theirs[k] for k in both), [(k, ours[k], theirs[k]) for k in both]\n"
      "assert not [k for k in ours if k.startswith('Patient')], ours\n"
      "assert len(ours['SliceFiles']) == 10\" '" +
      path("v.json") + "' '" + path("json/x.json") + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);

  ASSERT_EQ(runTool({"--quiet", "--sidecar", "--keep-identity", "--folder=" + path("plain"),
                     path("v.nii.gz")})
                .exitStatus,
            0);
  const std::string sidecar = fileContents(path("v.json"));
  EXPECT_NE(sidecar.find("\"PatientName\": \"Doe^Jane\""), std::string::npos) << sidecar;
  EXPECT_NE(sidecar.find("\"PatientBirthDate\": \"19700101\""), std::string::npos) << sidecar;

  // A run that fails leaves the earlier volume and sidecar as they were.
  std::string first;
  for (const auto& entry : fs::directory_iterator(path("plain"))) {
    first = entry.path().string();
    break;
  }
  writeBytes(first, fileContents(first).substr(0, 700));
  const std::string volume = fileContents(path("v.nii.gz"));
  const ToolRun failed = runTool(
      {"--quiet", "--sidecar", "--allow-uneven", "--folder=" + path("plain"), path("v.nii.gz")});
  EXPECT_EQ(failed.exitStatus, 1);
  // The slice cut short is named, not left out of the series.
  EXPECT_NE(failed.err.find("lamello: \"" + first + "\" looks like a DICOM file"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(fileContents(path("v.json")), sidecar);
  EXPECT_TRUE(fileContents(path("v.nii.gz")) == volume);

  const ToolRun notDicom =
      runTool({"--quiet", "--sidecar", "--folder=" + path("json"), path("w.nii")});
  EXPECT_EQ(notDicom.exitStatus, 1);
  EXPECT_FALSE(fs::exists(path("w.json")));
}

// DICOM that other encoders wrote: pydicom's and nibabel's test files (by
// GDCM, DCMTK, pydicom and a Siemens scanner: every transfer syntax pydicom
// ships MR_small in) and DCMTK's RLE, lossless JPEG and JPEG-LS transcodes,
// against dcm2niix on the same folders (its JPEG-LS slices decoded first,
// as dcm2niix here reads none): the same voxels in world space, the same
// series, and a refusal for each fault it warns of.
TEST_F(SliceFolders, OtherEncodersFilesAreStackedAsDcm2niixStacksThem) {
  writeEncoded("encoders", "encoders-ref");
  for (const char* kind : {"missing", "nibabel", "ct", "study", "dicomdir"}) {
    writeEncoded(kind);
  }
  std::string said;
  const auto mr = dcm2niix("encoders-ref", said);
  ASSERT_EQ(mr.size(), 1u) << said;
  const auto ct = dcm2niix("ct", said);
  ASSERT_EQ(ct.size(), 1u) << said;
  dcm2niix("missing", said);
  EXPECT_NE(said.find("Missing images?"), std::string::npos) << said;
  dcm2niix("dicomdir", said);
  EXPECT_NE(said.find("Interslice distance varies"), std::string::npos) << said;

  const std::string skipped = "lamello: \"" + path("study") +
                              "\": files skipped: 2 multi-frame, 1 no handler reads, 2 not an "
                              "image\n";
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string err; // a part of it; empty: none
    std::string output;
    std::string reference;
  } cases[] = {
      {"eleven encodings of one series", {"--folder=" + path("encoders")}, 0, "", "mr.nii", mr[0]},
      {"a slice missing", {"--folder=" + path("missing")}, 1, "\": a gap between \"", "", ""},
      {"a slice missing, allowed",
       {"--allow-uneven", "--folder=" + path("missing")},
       0,
       "lamello: warning: \"" + path("missing") + "\": a gap between",
       "gap.nii",
       ""},
      {"a Siemens mosaic",
       {"--folder=" + path("nibabel")},
       1,
       "0.dcm\" is a Siemens mosaic (Image Type MOSAIC)",
       "",
       ""},
      {"two series and objects that are not slices",
       {"--folder=" + path("study")},
       1,
       skipped + "lamello: \"" + path("study") + "\" holds 2 series",
       "",
       ""},
      {"the CT of them", {"--folder=" + path("study"), "--series=1"}, 0, skipped, "ct.nii", ct[0]},
      {"each of them",
       {"--folder=" + path("study"), "--series=each"},
       0,
       skipped,
       "s_s005.nii",
       mr[0]},
      {"a file set's many series",
       {"--recursive", "--folder=" + path("dicomdir")},
       1,
       "\" holds 24 series",
       "",
       ""},
      {"a file set's uneven series",
       {"--recursive", "--folder=" + path("dicomdir"), "--series=Routine Brain"},
       1,
       ": a gap between \"" + path("dicomdir/77654033/CT2/17106"),
       "",
       ""},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    std::vector<std::string> arguments{"--quiet", "--type=native"};
    arguments.insert(arguments.end(), one.arguments.begin(), one.arguments.end());
    arguments.push_back(path(one.output.empty()           ? "refused.nii"
                             : one.output == "s_s005.nii" ? "s.nii"
                                                          : one.output));
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitStatus, one.status) << run.err;
    if (one.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(one.err), std::string::npos) << run.err;
    }
    if (!one.reference.empty()) {
      EXPECT_TRUE(sameInTheWorld(path(one.output), one.reference));
    }
  }
  EXPECT_FALSE(fs::exists(path("refused.nii")));
  EXPECT_TRUE(sameInTheWorld(path("s_s001.nii"), ct[0]));
  // Allowed, the slices around the gap are stacked as they are.
  const std::string planes = "/usr/bin/python3 -c \"import nibabel, sys\n"
                             "sys.exit(nibabel.load(sys.argv[1]).shape != (64, 64, 10))\" '" +
                             path("gap.nii") + "'";
  EXPECT_EQ(std::system(planes.c_str()), 0);
}

// The last slice of a folder replaced by a slice that goes first, before
// each of the opens a run makes of it, and between the listing and the
// reading (at the open of the output's folder): the run stacks the folder
// as it was or as it became, its planes in the order of their positions,
// or refuses the slice, naming it; never the new slice in the old one's
// place.
TEST_F(SliceFolders, ASliceChangedAfterTheListingIsNeverStackedInItsOldPlace) {
  const std::string outputFolder = fs::path(path("v.nii")).parent_path().string();
  for (unsigned open = 0; open <= 12; ++open) {
    SCOPED_TRACE(open == 0 ? "replaced after the listing"
                           : "replaced before open " + std::to_string(open));
    fs::remove_all(path("plain"));
    writeFolder("plain");
    const std::string made =
        "/usr/bin/python3 -c \"import glob, numpy, pydicom, sys\n"
        "for name in glob.glob(sys.argv[1] + '/*'):\n"
        "    ds = pydicom.dcmread(name)\n"
        "    if ds.InstanceNumber == 10:\n"
        "        ds.InstanceNumber, ds.ImagePositionPatient = 0, [0, 0, -2.5]\n"
        "        ds.PixelData = numpy.arange(120, dtype=numpy.uint16).tobytes()\n"
        "        ds.save_as(sys.argv[2])\n"
        "        print(name, end='')\" '" +
        path("plain") + "' '" + path("first.dcm") + "' > '" + path("last.txt") + "'";
    ASSERT_EQ(std::system(made.c_str()), 0);
    const std::string last = fileContents(path("last.txt"));
    RunOptions options;
    options.environment = {std::string("LD_PRELOAD=") + CHANGE_SHIM_PATH,
                           "LAMELLO_TEST_SLICE=" + last,
                           "LAMELLO_TEST_CHANGE=" + std::to_string(std::max(open, 1u)) + ":replace",
                           "LAMELLO_TEST_REPLACEMENT=" + path("first.dcm")};
    if (open == 0) {
      options.environment.push_back("LAMELLO_TEST_TRIGGER=" + outputFolder);
    }
    const ToolRun run =
        runTool({"--quiet", "--type=native", "--folder=" + path("plain"), path("v.nii")}, options);
    if (run.exitStatus != 0) {
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_NE(run.err.find(last), std::string::npos) << run.err;
      continue;
    }
    EXPECT_NE(open, 0u) << "the change between the listing and the reading was not seen";
    // Each plane's values are its instance number times 100 plus a ramp.
    const std::string ordered = "/usr/bin/python3 -c \"import nibabel, numpy, sys\n"
                                "data = numpy.asarray(nibabel.load(sys.argv[1]).dataobj)\n"
                                "firsts = [int(data[..., k].min()) for k in range(data.shape[2])]\n"
                                "sys.exit(firsts != sorted(firsts))\" '" +
                                path("v.nii") + "'";
    EXPECT_EQ(std::system(ordered.c_str()), 0);
    fs::remove(path("v.nii"));
  }
}

// --series=each: every series in an output of its own, named from the
// output or a template, series that share a number told apart, with their
// sidecars; dcm2niix's volumes. The outputs are committed together: where
// one cannot be written, every earlier file stays as it was and no new
// one appears; a link among the names is refused before any is written.
TEST_F(SliceFolders, EachSeriesIsAnOutputOfItsOwnAndAllAreCommittedTogether) {
  writeFolder("two");
  writeFolder("triplane");
  std::string said;
  const auto two = dcm2niix("two", said);
  ASSERT_EQ(two.size(), 2u) << said;
  const ToolRun each = runTool({"--quiet", "--type=native", "--sidecar", "--folder=" + path("two"),
                                "--series=each", path("v.nii.gz")});
  ASSERT_EQ(each.exitStatus, 0) << each.err;
  EXPECT_TRUE(sameInTheWorld(path("v_s001.nii.gz"), two[1]));
  EXPECT_TRUE(sameInTheWorld(path("v_s002.nii.gz"), two[0]));
  EXPECT_NE(fileContents(path("v_s001.json")).find("\"SeriesDescription\": \"localizer\""),
            std::string::npos);
  EXPECT_NE(fileContents(path("v_s002.json")).find("\"SeriesDescription\": \"axial\""),
            std::string::npos);

  fs::create_directories(path("out"));
  const ToolRun named = runTool({"--type=native", "--folder=" + path("triplane"), "--series=each",
                                 "--output-names=" + path("out/mr_%s_%%.nrrd")});
  ASSERT_EQ(named.exitStatus, 0) << named.err;
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(path("out"))) {
    made.push_back(entry.path().filename().string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"mr_1-1_%.nrrd", "mr_1-2_%.nrrd", "mr_1-3_%.nrrd",
                                            "mr_2_%.nrrd"}));
  // The listing: every series' slices.
  EXPECT_EQ(linesOf(named.out).size(), 16u);

  // The larger series passes a file size limit the smaller one does not.
  for (const char* name : {"w_s001.nii", "w_s002.nii", "w.json"}) {
    writeBytes(path(name), "earlier");
  }
  RunOptions limited;
  limited.program = "/bin/sh";
  const ToolRun cut =
      runTool({"-c", "ulimit -f 2; exec \"$0\" \"$@\"", toolPath(), "--quiet", "--type=native",
               "--folder=" + path("two"), "--series=each", "--sidecar", path("w.nii")},
              limited);
  EXPECT_EQ(cut.exitStatus, 1);
  EXPECT_NE(cut.err.find("File too large"), std::string::npos) << cut.err;
  EXPECT_EQ(fileContents(path("w_s001.nii")), "earlier");
  EXPECT_EQ(fileContents(path("w_s002.nii")), "earlier");
  EXPECT_FALSE(fs::exists(path("w_s001.json")));
  for (const auto& entry : fs::directory_iterator(path("."))) {
    EXPECT_NE(entry.path().filename().string().rfind(".lamello-", 0), 0u) << entry.path();
  }

  fs::remove(path("w_s002.nii"));
  fs::create_symlink(path("elsewhere.nii"), path("w_s002.nii"));
  const ToolRun linked = runTool(
      {"--quiet", "--type=native", "--folder=" + path("two"), "--series=each", path("w.nii")});
  EXPECT_EQ(linked.exitStatus, 1);
  EXPECT_EQ(linked.err, "lamello: \"" + path("w_s002.nii") +
                            "\" is a link: the outputs of --series=each are files committed "
                            "together\n");
  EXPECT_EQ(fileContents(path("w_s001.nii")), "earlier");
}

// A rescaled CT series kept as stored: the stored type, the rescale in
// NIfTI's scl_slope and scl_inter (the values dcm2niix's NIfTI holds, in
// world space) and in the NRRD and MetaImage keys; a series whose rescale
// varies as dcm2niix gives it.
TEST_F(SliceFolders, StoredValuesKeepTheirRescaleInTheHeader) {
  writeFolder("ct");
  writeFolder("ct-varying");
  std::string said;
  const auto reference = dcm2niix("ct", said);
  ASSERT_EQ(reference.size(), 1u) << said;
  for (const char* output : {"v.nii", "v.nrrd", "v.mha"}) {
    const ToolRun run =
        runTool({"--quiet", "--type=stored", "--folder=" + path("ct"), path(output)});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }
  const std::string check = "/usr/bin/python3 -c \"import nibabel, numpy, sys\n"
                            "ours, theirs = (nibabel.load(f) for f in sys.argv[1:3])\n"
                            "assert ours.get_data_dtype() == numpy.uint16, ours.get_data_dtype()\n"
                            "assert (ours.dataobj.slope, ours.dataobj.inter) == (2, -1024)\n"
                            "a, b = (nibabel.as_closest_canonical(i) for i in (ours, theirs))\n"
                            "assert numpy.array_equal(a.get_fdata(), b.get_fdata())\n"
                            "assert numpy.allclose(a.affine, b.affine, atol=1e-4)\" '" +
                            path("v.nii") + "' '" + reference[0] + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
  EXPECT_NE(fileContents(path("v.nrrd")).find("RescaleSlope:=2\n"), std::string::npos);
  EXPECT_NE(fileContents(path("v.nrrd")).find("RescaleIntercept:=-1024\n"), std::string::npos);
  EXPECT_NE(fileContents(path("v.mha")).find("RescaleSlope = 2\n"), std::string::npos);

  // A folder's rescales are read with its headers: one that varies gives
  // float32, each slice's own applied, as dcm2niix does, said in one line.
  const auto rescaled = dcm2niix("ct-varying", said);
  ASSERT_EQ(rescaled.size(), 1u) << said;
  const ToolRun varying =
      runTool({"--quiet", "--type=stored", "--folder=" + path("ct-varying"), path("f.nii")});
  ASSERT_EQ(varying.exitStatus, 0) << varying.err;
  EXPECT_EQ(linesOf(varying.err).size(), 1u) << varying.err;
  EXPECT_NE(varying.err.find("the rescale varies from slice to slice"), std::string::npos);
  EXPECT_NE(varying.err.find("slope 1, intercept -1024): float32, each slice's rescale applied\n"),
            std::string::npos)
      << varying.err;
  EXPECT_NE(said.find("32-bit float"), std::string::npos) << said;
  const std::string same = "/usr/bin/python3 -c \"import nibabel, numpy, sys\n"
                           "a, b = (nibabel.as_closest_canonical(nibabel.load(f)) for f in "
                           "sys.argv[1:3])\n"
                           "assert a.get_data_dtype() == numpy.float32, a.get_data_dtype()\n"
                           "assert numpy.array_equal(a.get_fdata(), b.get_fdata())\" '" +
                           path("f.nii") + "' '" + rescaled[0] + "'";
  EXPECT_EQ(std::system(same.c_str()), 0);
  // A list's slices are not read before the volume's type is chosen: there
  // the run is refused, naming the slice.
  std::string list;
  for (const auto& entry : fs::directory_iterator(path("ct-varying"))) {
    list += entry.path().string() + "\n";
  }
  writeBytes(path("list.txt"), list);
  const ToolRun listed =
      runTool({"--quiet", "--type=stored", "--files=" + path("list.txt"), path("w.nii")});
  EXPECT_EQ(listed.exitStatus, 1);
  // Whichever of the two rescales was read first.
  EXPECT_TRUE(listed.err.find("has a rescale (slope 1, intercept -1024) other than another "
                              "slice's (slope 2, intercept -1024): --type=float32 applies each "
                              "slice's own") != std::string::npos ||
              listed.err.find("has a rescale (slope 2, intercept -1024) other than another "
                              "slice's (slope 1, intercept -1024)") != std::string::npos)
      << listed.err;
  EXPECT_FALSE(fs::exists(path("w.nii")));
}

} // namespace
