/*
 * Turns the words of a command line into an Options, and prints the same options as help text and
 * as man page source. All three walk one table: a row holds an option's name, its texts and a
 * setter, so a row added there is parsed and documented at once. parseCommandLine splits a word at
 * its first '=', finds the row, checks whether a value belongs there and calls the setter, which
 * uses the small value parsers. A bad word leaves as std::invalid_argument; nothing is printed
 * here.
 */
#include "app/options.h"

#include "common/volume_type.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace lamello {
namespace {

// Setters pass the whole word as typed, so the message reads like "--level=12: the level is ...",
// while parseCommandLine passes the bare name. As it does not return, callers may end on it
// without a return value and may use an optional after testing it.
[[noreturn]] void refuse(const std::string& option, const std::string& why) {
  throw std::invalid_argument(option + ": " + why);
}

// Maps a type's name to a VolumeType. The two names that take their type from the first slice are
// tried before the fixed component names.
VolumeType typeNamed(const std::string& option, const std::string& name) {
  if (name == "native") {
    // The leading true marks a type taken from the first slice, so UCHAR only fills the field here
    // and is not the volume's type. The same holds for stored, which sets one more flag.
    return {true, itk::IOComponentEnum::UCHAR};
  }
  if (name == "stored") {
    return {true, itk::IOComponentEnum::UCHAR, true};
  }
  // The names accepted are those componentNamed knows; the list in the refusal below is written by
  // hand and has to be kept in step with it.
  if (const auto component = componentNamed(name)) {
    return {false, *component};
  }
  refuse(option, "the type is one of uint8, int8, uint16, int16, uint32, int32, float32, "
                 "float64, native and stored");
}

// A finite decimal number, as strtod reads it, and nothing else.
bool readNumber(const std::string& text, double& value) {
  // strtod skips leading blanks, so " 5" would pass without this test. Empty text would pass too:
  // strtod reads nothing, returns 0 and leaves the end pointer on the terminating zero, which
  // looks like a complete number.
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would be mistaken for one.
  errno = 0;
  // The caller's variable is written even when the text is then refused, so it means something
  // only after a true result.
  value = std::strtod(text.c_str(), &end);
  // strtod says ERANGE of a number below the smallest normal double too,
  // which it still reads.
  const bool inRange = errno == 0 || (errno == ERANGE && std::fabs(value) < 1);
  // The end test refuses trailing characters: "12x" stops at the x. isfinite refuses "inf" and
  // "nan", which strtod reads without an error. On overflow, as with 1e999, the value is huge and
  // inRange is false, while 1e-310 passes.
  return inRange && *end == '\0' && std::isfinite(value);
}

// A number of decimal digits alone from `low` to `high`.
std::optional<unsigned> wholeNumber(const std::string& text, unsigned low, unsigned high) {
  // A double holds every 32-bit whole number exactly, so going through readNumber loses nothing in
  // the ranges used here.
  double value = 0;
  // readNumber alone would also take "+5", "4.0" and "1e3"; the digits test refuses them, and with
  // them every sign. Leading zeros pass, so "007" is 7. Both bounds are included.
  if (!readNumber(text, value) || text.find_first_not_of("0123456789") != std::string::npos ||
      value < low || value > high) {
    return std::nullopt;
  }
  // The range test comes first because converting a double that does not fit an unsigned is
  // undefined.
  return static_cast<unsigned>(value);
}

// The fields of `text` between `separator`s, empty ones included.
std::vector<std::string> fieldsOf(const std::string& text, char separator) {
  // The result has one field more than there are separators: "1,,3" gives "1", "" and "3", and
  // empty text gives one empty field. Callers can therefore check the size for the number of
  // values and leave empty fields to the number parsers, which refuse them.
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1) {
    fields.push_back(text.substr(at, end - at));
  }
  // The text after the last separator. For "3," the start equals the length, which substr allows,
  // and the field is empty.
  fields.push_back(text.substr(at));
  return fields;
}

// Reads the M of --map=M. The two plain words must match whole; shift= and window= are matched as
// prefixes and the rest is parsed as numbers.
ValueMap mapNamed(const std::string& option, const std::string& text) {
  // For cast this object is returned untouched, so the defaults of ValueMap have to mean the plain
  // conversion.
  ValueMap map;
  if (text == "cast") {
    return map;
  }
  if (text == "minmax") {
    map.kind = ValueMap::Kind::minmax;
    return map;
  }
  // compare looks at no more than the first six characters and accepts a shorter text, so "abc"
  // simply differs. A bare "shift=" gets as far as wholeNumber, which refuses the empty rest.
  if (text.compare(0, 6, "shift=") == 0) {
    const auto bits = wholeNumber(text.substr(6), 0, 63);
    if (!bits) {
      refuse(option, "shift=N takes a number of bits from 0 to 63");
    }
    map.kind = ValueMap::Kind::shift;
    map.bits = *bits;
    return map;
  }
  if (text.compare(0, 7, "window=") == 0) {
    const auto bounds = fieldsOf(text.substr(7), ',');
    // The size is tested first because the tests after it index the two fields. The numbers go
    // straight into the map: window=-1000,400 gives low -1000 and high 400. Equal bounds are
    // refused as well, so a window that is returned has a width above zero.
    if (bounds.size() != 2 || !readNumber(bounds[0], map.low) || !readNumber(bounds[1], map.high) ||
        !(map.low < map.high)) {
      refuse(option, "window=LO,HI takes two numbers, LO below HI");
    }
    map.kind = ValueMap::Kind::window;
    return map;
  }
  refuse(option, "the map is one of cast, shift=N, window=LO,HI and minmax");
}

// Refuses 0 instead of reading it as "choose for me"; the default applies by leaving the option
// out.
unsigned threadCount(const std::string& option, const std::string& text) {
  const auto count = wholeNumber(text, 1, 4096);
  if (!count) {
    refuse(option, "the thread count is a whole number from 1 to 4096");
  }
  return *count;
}

// Level 0 is refused, so this option cannot ask for deflate without compression. The cast to int
// cannot change a value from 1 to 9.
int deflateLevelOf(const std::string& option, const std::string& text) {
  const auto level = wholeNumber(text, 1, 9);
  if (!level) {
    refuse(option, "the level is a whole number from 1 (fastest) to 9 (smallest)");
  }
  return static_cast<int>(*level);
}

// Keeps the sides in the order typed, planes first, so element 0 is Z. spacingOf below also keeps
// the typed order, but there element 0 is X.
std::array<std::uint64_t, 3> chunkShape(const std::string& option, const std::string& text) {
  const auto fields = fieldsOf(text, ',');
  std::array<std::uint64_t, 3> chunks{};
  for (unsigned d = 0; d < 3; ++d) {
    // The number of fields is tested inside the loop so that a wrong count and a bad side share
    // one refusal. "64,64" has two fields, so the first pass gets nullopt without indexing and
    // refuses. The upper limit, 1u << 20, is the 1048576 of the message.
    const auto side = fields.size() == 3 ? wholeNumber(fields[d], 1, 1u << 20) : std::nullopt;
    if (!side) {
      refuse(option, "the chunk shape is Z,Y,X, three whole numbers from 1 to 1048576");
    }
    chunks[d] = *side;
  }
  return chunks;
}

// Element 0 is X, the reverse of the chunk shape's order.
std::array<double, 3> spacingOf(const std::string& option, const std::string& text) {
  const auto fields = fieldsOf(text, ',');
  std::array<double, 3> spacing{};
  for (unsigned d = 0; d < 3; ++d) {
    // The count is tested before any field is indexed. Zero and negative sizes are refused;
    // fractions and exponents such as 0.5 or 5e-1 are accepted, unlike in the whole-number
    // options.
    if (fields.size() != 3 || !readNumber(fields[d], spacing[d]) || !(spacing[d] > 0)) {
      refuse(option, "the spacing is X,Y,Z, three numbers above 0");
    }
  }
  return spacing;
}

// Splits the text into its leading digits and the rest: "512M" gives "512" and "M". Text without
// leading digits, such as "G", leaves the digits empty, which wholeNumber refuses.
std::uint64_t memoryOf(const std::string& option, const std::string& text) {
  // When the text is digits alone the search returns npos, and substr then takes all of it,
  // leaving the unit empty.
  const std::string digits = text.substr(0, text.find_first_not_of("0123456789"));
  const std::string unit = text.substr(digits.size());
  // The position in "KMGT" is the power of 1024 less one: K is 0, T is 3. Lower-case letters are
  // not found, and longer units such as "KB" or the ".5G" of "1.5G" are not looked up.
  const std::size_t power =
      unit.size() == 1 ? std::string("KMGT").find(unit[0]) : std::string::npos;
  const auto count = digits.size() <= 9 ? wholeNumber(digits, 1, 999999999) : std::nullopt;
  // An empty unit also has power npos, so it has to be let through by name; it means plain bytes.
  if (!count || (!unit.empty() && power == std::string::npos)) {
    refuse(option, "the memory is a whole number of bytes, or of K, M, G or T (512M, 4G)");
  }
  // Each unit is ten bits more than the one before. For "4G" the power is 2, the shift 30 and the
  // result 4294967296; for "512M" the shift is 20 and the result 536870912. The count is widened
  // to 64 bits first, since 4 << 30 does not fit in 32.
  return std::uint64_t{*count} << (unit.empty() ? 0 : 10 * (power + 1));
}

// Every option: its name, whether it takes a value, its words in --help
// (the usage, then the lines of its text), in the man page (roff), why
// lamello refuses it where only lamello-mpi takes it, and what it sets.
// --help and the man page list the options in this order.
const struct Option {
  // Compared whole with what stands before the '=', so it includes the two dashes.
  const char* name;
  // Checked by parseCommandLine before the setter runs: a setter of a valued option gets text that
  // is not empty, and one of a flag gets an empty value it can ignore.
  bool valued;
  const char* usage;
  // Lines are separated by a newline, with none at the end: helpText indents after each newline
  // and adds the last one itself.
  const char* help;
  const char* manUsage;
  // A roff line that begins with a dot is a request, so running text that starts with an extension
  // is written with \& before the dot; without it the line would vanish from the page.
  const char* manText;
  // Null where lamello takes the option freely. Otherwise the text follows the option's name and a
  // colon in CommandLine's ranksOnly.
  const char* ranksOnly;
  // Gets the word as typed, for refusals, and the value after the '='. It is a plain function
  // pointer, so the lambdas in the table cannot capture anything and must work through their
  // arguments.
  void (*set)(Options& options, const std::string& word, const std::string& value);
} optionTable[] = {
    {"--type", true, "--type=T",
     "the volume's pixel type: uint8 (the default), int8, uint16,\n"
     "int16, uint32, int32, float32, float64, native (the first\n"
     "slice's component type) or stored (DICOM's stored values, the\n"
     "rescale in the output's header where it holds one)",
     ".BI \\-\\-type= T",
     "The volume's pixel type:\n.B uint8\n(the default),\n.BR int8 ,\n.BR uint16 ,\n"
     ".BR int16 ,\n.BR uint32 ,\n.BR int32 ,\n.BR float32 ,\n.BR float64 ,\n.B native\n"
     "(the first slice's component type), or\n.B stored\n(the first slice's type as "
     "stored: DICOM's Rescale Slope and Intercept\nnot applied but written into the output's "
     "header: NIfTI's scl_slope and\nscl_inter, the NRRD and MetaImage keys RescaleSlope and "
     "RescaleIntercept;\nevery slice must have the first one's, but in a\n.B \\-\\-folder\n"
     "series, which gives float32 with each slice's own applied where they differ).\n"
     "An output that cannot hold the type is refused in one line before any slice\n"
     "is read: a .tif output holds uint8, int8, uint16, int16 and float32; a\n"
     "\\&.spr output uint8, int16 and float32; a .gipl output all but the 32-bit\n"
     "integers; .lsm, .pic, .png and .dcm outputs uint8 and uint16; .jpg and\n"
     "\\&.bmp outputs uint8; the others every type.",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.type = typeNamed(word, value);
     }},
    {"--map", true, "--map=M",
     "how values reach the type: cast (the default), shift=N (right\n"
     "shift by N bits, then clamped), window=LO,HI (LO..HI onto the\n"
     "type's range, clamped; 0..1 for float types), minmax (the\n"
     "window of the series' lowest and highest value; reads the\n"
     "slices twice)",
     ".BI \\-\\-map= M",
     "How values reach the type:\n.B cast\n(the default, the library's conversion),\n"
     ".BI shift= N\n(a right shift by N bits, rounding down, then clamped to the type),\n"
     ".BI window= LO , HI\n(LO to HI onto the type's whole range, 0 to 1 for float32 and float64,\n"
     "rounded to the nearest value and clamped outside), or\n.B minmax\n"
     "(the window of the series' own lowest and highest value, which reads every\n"
     "slice twice).",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.map = mapNamed(word, value);
     }},
    {"--files", true, "--files=LIST",
     "the slice names, one per line, from the file LIST or from\n"
     "standard input (-), in place of the pattern and the numbers",
     ".BI \\-\\-files= list",
     "The slice names, one per line, in that order, from the file\n.I list\n"
     "or from standard input when it is\n.BR \\- ,\n"
     "in place of the pattern and the two numbers.",
     nullptr, [](Options& o, const std::string&, const std::string& value) { o.files = value; }},
    {"--folder", true, "--folder=DIR",
     "the slices in DIR, in place of the pattern and the numbers:\n"
     "one DICOM series sorted by position, or the other slices\n"
     "in the natural order of their names",
     ".BI \\-\\-folder= dir",
     "The slices in the folder\n.IR dir ,\nin place of the pattern and the two numbers. "
     "DICOM files come\nfirst: grouped into series by Series Instance UID, orientation, size and\n"
     "pixel type (a DICOMDIR, multi-frame objects and objects that are not images\n"
     "skipped, each kind counted in one line), one series stacked along its\n"
     "slices' normal by Image Position (Patient), or by Instance Number where a\n"
     "slice has none; a folder of several series is refused in one line per\n"
     "series. A gap (a step past 1.5 times the median), uneven steps (past 1 %)\n"
     "or a gantry tilt is refused in one line each. A folder without DICOM gives\n"
     "the files the handlers read in the natural order of their names (z2 before\n"
     "z10), which may differ in one run of digits only.",
     nullptr, [](Options& o, const std::string&, const std::string& value) { o.folder = value; }},
    {"--recursive", false, "--recursive", "--folder: its folders' slices too", ".B \\-\\-recursive",
     "With\n.BR \\-\\-folder :\nthe slices in its folders too, at any depth.", nullptr,
     [](Options& o, const std::string&, const std::string&) { o.recursive = true; }},
    {"--series", true, "--series=S",
     "--folder: the DICOM series to stack, by its UID, its Series\n"
     "Number or its Series Description; each: every series",
     ".BI \\-\\-series= s",
     "With\n.BR \\-\\-folder :\nthe DICOM series to stack where the folder holds several: "
     "its Series\nInstance UID, its Series Number or its Series Description; or\n.B each\n"
     "for every series, each into an output of its own, all committed together\n"
     "or none.",
     nullptr, [](Options& o, const std::string&, const std::string& value) { o.series = value; }},
    {"--output-names", true, "--output-names=T",
     "--series=each: name the outputs by T, %s the series number\n"
     "(default: the output's name with _sNNN before its extension)",
     ".BI \\-\\-output\\-names= t",
     "With\n.BR \\-\\-series=each :\nthe outputs' names, in place of the output operand, "
     "each from the template\n.I t\nwith its one\n.B %s\nreplaced by the series number\n"
     ".RB ( %% \nfor a percent sign). Without it the outputs are named as the output\n"
     "operand with\n.BI _s NNN\nbefore its format's extension\n.RB ( v_s003.nii.gz ).\n"
     "Series that share a number (or have none: 0) are told apart by\n.BR -1 ,\n.BR -2 ...",
     nullptr,
     [](Options& o, const std::string&, const std::string& value) { o.outputNames = value; }},
    {"--allow-uneven", false, "--allow-uneven",
     "--folder: stack a DICOM series with a gap, uneven steps or a\n"
     "gantry tilt, warned of",
     ".B \\-\\-allow\\-uneven",
     "With\n.BR \\-\\-folder :\nstack a DICOM series with a gap, uneven steps or a gantry "
     "tilt as it is,\neach said in one warning.",
     nullptr, [](Options& o, const std::string&, const std::string&) { o.allowUneven = true; }},
    {"--sidecar", false, "--sidecar",
     "a BIDS JSON sidecar of a DICOM series' acquisition beside the\n"
     "volume (v.json for v.nii.gz), committed with it",
     ".B \\-\\-sidecar",
     "A JSON sidecar beside the volume\n.RB ( v.json\nfor\n.BR v.nii.gz ),\nwritten and "
     "committed with it, whole or not at all: the fields BIDS names\nthat the first DICOM "
     "slice carries (Modality, Manufacturer, MagneticFieldStrength,\nEchoTime and "
     "RepetitionTime in seconds, FlipAngle, SliceThickness,\nSeriesDescription, ProtocolName, "
     "ImageType, AcquisitionTime, SeriesNumber)\nand the slices as stacked (SliceFiles); no "
     "patient's name, ID or birth date.",
     nullptr, [](Options& o, const std::string&, const std::string&) { o.sidecar = true; }},
    {"--keep-identity", false, "--keep-identity",
     "--sidecar: the patient's name, ID and birth date in it too", ".B \\-\\-keep\\-identity",
     "With\n.BR \\-\\-sidecar :\nthe patient's name, ID and birth date in it too.", nullptr,
     [](Options& o, const std::string&, const std::string&) { o.keepIdentity = true; }},
    {"--threads", true, "--threads=N",
     "decode on N threads (default: the CPUs the process may use)", ".BI \\-\\-threads= N",
     "Decode on N threads; wins over the environment.", nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.threads = threadCount(word, value);
     }},
    {"--level", true, "--level=N",
     "how hard .gz and .h5 outputs are deflated: 1 (fastest, a few\n"
     "per cent larger) to 9 (smallest); default 4, within 3 % of\n"
     "gzip -6's size",
     ".BI \\-\\-level= N",
     "How hard the\n.B .gz\noutputs and the chunks of\n.B .h5\noutputs are deflated, "
     "from 1 to 9:\n1 is the fastest (ISA-L's deflate, several times the speed of 2 for a few\n"
     "per cent more bytes), 2 to 9 are zlib's levels. The default, 4, comes within\n"
     "3 % of the size gzip -6 makes, in a fraction of its time on 16-bit volumes.\n"
     "Every level inflates to the same bytes.",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.level = deflateLevelOf(word, value);
     }},
    {"--spacing", true, "--spacing=X,Y,Z",
     "the volume's voxel size, in place of the slices' (default:\n"
     "what ITK reads of them)",
     ".BI \\-\\-spacing= X , Y , Z",
     "The volume's voxel size, in place of the slices': for slices that carry none or\n"
     "carry it wrongly. Every output that holds a spacing holds it.",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.spacing = spacingOf(word, value);
     }},
    {"--unit", true, "--unit=U",
     "the spacing's unit: micrometer, millimeter or nanometer, in\n"
     ".ome.zarr axes, NIfTI's xyzt_units, NRRD's space units and\n"
     "TIFF's resolution",
     ".BI \\-\\-unit= U",
     "The unit of the spacing:\n.BR micrometer ,\n.B millimeter\nor\n.BR nanometer .\n"
     "An\n.B .ome.zarr\nstore names it on its axes, a NIfTI header in its\n.B xyzt_units\n"
     "(which hold no nanometers: such a volume is refused), a NRRD header in its\n"
     ".BR \"space units\" ,\na TIFF file in its resolution, in pixels a centimeter. Other "
     "outputs hold no unit.",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       // The result is stored before it is tested; that does no harm because a refusal throws out
       // of parseCommandLine, and the half-filled Options goes with it.
       o.unit = spatialUnitNamed(value);
       if (!o.unit) {
         refuse(word, "the unit is one of micrometer, millimeter and nanometer");
       }
     }},
    {"--chunks", true, "--chunks=Z,Y,X",
     ".ome.zarr: the chunk shape (default 64,64,64, fewer planes\n"
     "where the memory needs it)",
     ".BI \\-\\-chunks= Z , Y , X",
     "For an\n.B .ome.zarr\noutput: the shape of its chunks, planes first. The default is\n"
     "64,64,64, clipped to the volume, with fewer planes where the writer would need\n"
     "more memory than it may hold.",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.chunks = chunkShape(word, value);
       // value_or keeps a word that is already there, so storeOption holds the first store option
       // of the command line: after --chunks=32,32,32 --levels=3 it is still the --chunks word.
       // The setters of the other .ome.zarr options do the same, and a new one has to as well.
       o.storeOption = o.storeOption.value_or(word);
     }},
    {"--levels", true, "--levels=N",
     ".ome.zarr: the levels of its pyramid (default: until every\n"
     "side is at most a chunk's)",
     ".BI \\-\\-levels= N",
     "For an\n.B .ome.zarr\noutput: the levels of its pyramid, 1 to 32, each the mean of\n"
     "the 2 x 2 x 2 blocks of the one below (2 x 2 in the plane while the planes are\n"
     "at least twice as far apart as the pixels). By default levels are added until\n"
     "every side is at most a chunk's.",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       const auto levels = wholeNumber(value, 1, 32);
       if (!levels) {
         refuse(word, "the levels are a whole number from 1 to 32");
       }
       o.levels = *levels;
       o.storeOption = o.storeOption.value_or(word);
     }},
    {"--compression", true, "--compression=C",
     ".ome.zarr: blosc-zstd (the default), blosc-lz4, zstd, gzip or\n"
     "none, at --level's level",
     ".BI \\-\\-compression= C",
     "For an\n.B .ome.zarr\noutput: how its chunks are compressed:\n.B blosc\\-zstd\n"
     "(the default),\n.BR blosc\\-lz4 ,\n.BR zstd ,\n.B gzip\nor\n.BR none ,\nat\n"
     ".BR \\-\\-level 's\nlevel (by default blosc's 5, zstd's 3, gzip's 4).",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.compression = chunkCodecNamed(value);
       if (!o.compression) {
         refuse(word, "the compression is one of blosc-zstd, blosc-lz4, zstd, gzip and none");
       }
       o.storeOption = o.storeOption.value_or(word);
     }},
    {"--memory", true, "--memory=N",
     ".ome.zarr: what its writer may hold (default 1G): a chunk's\n"
     "depth of planes and two more at every level, and two slabs",
     ".BI \\-\\-memory= N",
     "For an\n.B .ome.zarr\noutput: the memory its writer may hold, in bytes or with\n"
     ".BR K ,\n.BR M ,\n.B G\nor\n.B T\n(default 1G): a chunk's depth of planes and two "
     "planes more at every\nlevel, a chunk and its encoding on every thread, and the run's "
     "two slabs. A\nstore that needs more is refused before any slice is read, in one line "
     "that\nnames what it needs.",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       o.memory = memoryOf(word, value);
       o.storeOption = o.storeOption.value_or(word);
     }},
    {"--part", true, "--part=K/N",
     ".ome.zarr: write part K of N (chunk-aligned) into the staging\n"
     "store the parts share, for a job array; then --finish",
     ".BI \\-\\-part= K / N",
     "For an\n.B .ome.zarr\noutput: write part\n.I K\nof\n.I N\n"
     "of the store, its planes on chunk boundaries, into a staging store beside\n"
     "the output that the parts share: each task of a job array writes one, in\n"
     "any order, on any node that sees the folder. A part run again keeps each of\n"
     "its chunks that holds what it computes. The output appears only with\n"
     ".BR \\-\\-finish .",
     nullptr,
     [](Options& o, const std::string& word, const std::string& value) {
       const auto fields = fieldsOf(value, '/');
       // The count is read before the index because it is the index's upper limit: "3/8" gives
       // count 8 and index 3, while "9/8" fails on the index.
       const auto count = fields.size() == 2 ? wholeNumber(fields[1], 1, 100000) : std::nullopt;
       const auto index = count ? wholeNumber(fields[0], 1, *count) : std::nullopt;
       // An index exists only where a count does, so this one test covers a wrong number of
       // fields, a bad N and a bad K, and makes both values below usable.
       if (!index) {
         refuse(word, "the part is K/N, K from 1 to N, N from 1 to 100000");
       }
       o.part = {*index, *count};
       o.storeOption = o.storeOption.value_or(word);
     }},
    {"--finish", false, "--finish",
     ".ome.zarr: commit the store that --part=K/N runs wrote,\n"
     "once every part is written (the same command otherwise)",
     ".B \\-\\-finish",
     "For an\n.B .ome.zarr\noutput: the same command as the parts', in place of\n"
     ".BR \\-\\-part :\nwrite the chunk rows the parts share and commit the store, once every\n"
     "part is written and its slices are unchanged since; refused in one line\n"
     "naming the parts that are not.",
     nullptr,
     [](Options& o, const std::string& word, const std::string&) {
       o.finish = true;
       o.storeOption = o.storeOption.value_or(word);
     }},
    {"--quiet", false, "--quiet", "no \"File: \" listing", ".B \\-\\-quiet", "No listing.", nullptr,
     [](Options& o, const std::string&, const std::string&) { o.quiet = true; }},
    {"--resume", false, "--resume",
     "lamello-mpi: go on from the slabs that a stopped run of the\n"
     "same command wrote and synced; lamello too into an .ome.zarr\n"
     "store, from the chunks a stopped run wrote",
     ".B \\-\\-resume",
     ".B lamello\\-mpi\\fR:\ngo on from the slabs that a stopped or failed run of the same\n"
     "command wrote and synced. Into an\n.B .ome.zarr\nstore\n.B lamello\n"
     "goes on too, from the staged store of a run of the same command that a\n"
     "signal stopped: every slice is read again, and each chunk there that holds\n"
     "what the run computes is kept, not written.",
     "only lamello-mpi goes on from a stopped run (lamello does into an .ome.zarr store)",
     [](Options& o, const std::string&, const std::string&) { o.resume = true; }},
    {"--mpi-io", false, "--mpi-io",
     "lamello-mpi only: the ranks write their planes through MPI-IO\n"
     "(for Lustre, GPFS), not with pwrite; such a run is not resumed",
     ".B \\-\\-mpi\\-io",
     ".B lamello\\-mpi\nonly: the ranks write their planes through MPI-IO (for Lustre, GPFS),\n"
     "not with pwrite; such a run is not resumed.",
     "only lamello-mpi writes through MPI-IO",
     [](Options& o, const std::string&, const std::string&) { o.mpiIo = true; }},
    {"--help", false, "--help", "this help", ".B \\-\\-help",
     "A short help on standard output; exit status 0.", nullptr,
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
    {"--version", false, "--version", "the version", ".B \\-\\-version",
     "The version on standard output; exit status 0.", nullptr,
     [](Options& o, const std::string&, const std::string&) { o.version = true; }},
};

// Matches whole names only: a shortened "--thread" is unknown. The pointer leads into the static
// table and stays valid; null means no such option.
const Option* optionNamed(const std::string& name) {
  for (const Option& option : optionTable) {
    if (name == option.name) {
      return &option;
    }
  }
  return nullptr;
}

// Without an '=' the search gives npos and the whole word is the name. Only the first '=' splits,
// so "--output-names=a=%s" keeps "a=%s" as its value.
std::string nameOf(const std::string& word) {
  return word.substr(0, word.find('='));
}

} // namespace

// Reads options up to the first word that does not start with "--", or up to "--" itself, and
// takes the rest as operands without checking their number. An option given twice is set twice, so
// the later value wins. --help only sets a flag, so a bad option after it still throws.
CommandLine parseCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  int i = 1;
  bool ended = false;
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    // A single dash does not make an option: "-" and "-5" end the options and become operands.
    if (word.compare(0, 2, "--") != 0) {
      break;
    }
    if (word == "--") {
      // Steps over the "--" itself so that it does not become the first operand.
      ++i;
      ended = true;
      break;
    }
    const std::string name = nameOf(word);
    const Option* const option = optionNamed(name);
    if (option == nullptr) {
      throw std::invalid_argument("unknown option " + name + "; lamello --help lists them");
    }
    // The name is shorter than the word exactly when there was an '='. This keeps "--quiet=" apart
    // from "--quiet": the first is refused although its value is empty.
    const bool valued = name.size() < word.size();
    const std::string value = valued ? word.substr(name.size() + 1) : "";
    if (!option->valued && valued) {
      refuse(name, "takes no value");
    }
    // Catches both "--type" and "--type=", as either leaves the value empty.
    if (option->valued && value.empty()) {
      refuse(name, "needs a value: " + name + "=...");
    }
    option->set(line.options, word, value);
    // Recorded and not thrown, which leaves the decision to the caller, for whom the option may be
    // valid. The first such option is the one kept.
    if (option->ranksOnly != nullptr && !line.ranksOnly) {
      line.ranksOnly = name + ": " + option->ranksOnly;
    }
  }
  for (; i < argc; ++i) {
    line.operands.emplace_back(argv[i]);
  }
  // An option among the operands would be taken for a name or a number, or
  // ignored with the words after them; after "--" the words are operands.
  for (std::size_t k = 1; !ended && k < line.operands.size(); ++k) {
    const std::string& word = line.operands[k];
    // Only words that name a known option are refused. Another word with two dashes, such as a
    // file called "--scan.nii", stays an operand here.
    if (word.compare(0, 2, "--") == 0 && optionNamed(nameOf(word)) != nullptr) {
      throw std::invalid_argument(word + ": options go before the " +
                                  std::string(line.options.files ? "output name" : "pattern"));
    }
  }
  return line;
}

// Builds the whole help as one string, with the program's name put into the usage lines and the
// example.
std::string helpText(const std::string& program) {
  std::string text = "Usage: " + program +
                     " [OPTION]... pattern firstSliceValue lastSliceValue outputImageFile\n"
                     "       " +
                     program +
                     " [OPTION]... --files=LIST outputImageFile\n"
                     "       " +
                     program +
                     " [OPTION]... --folder=DIR outputImageFile\n"
                     "Stacks a numbered series of 2D slice files into one 3D volume, written in "
                     "the\nformat that the output name selects.\n\n";
  for (const Option& option : optionTable) {
    const std::string usage = option.usage;
    // Two spaces and a usage padded to 14 make the help text start in column 16, counted from 0.
    // "--type=T" has 8 characters and gets 6 spaces. A usage of 14 or more gets a single space, so
    // its first line starts further right than the ones below it.
    text += "  " + usage + std::string(usage.size() < 14 ? 14 - usage.size() : 1, ' ');
    // Copies character by character so that each line after the first is indented by the same 16
    // columns.
    for (const char* c = option.help; *c != '\0'; ++c) {
      text += *c == '\n' ? std::string("\n") + std::string(16, ' ') : std::string(1, *c);
    }
    text += '\n';
  }
  return text + "\nExample: " + program +
         " 'scan/slice%03d.png' 1 120 scan.nii.gz\n"
         "Exit status: 0 when the volume is written whole, 1 otherwise.\n"
         "The manual: man lamello\n";
}

// The roff source that make_man_page puts in place of its "@OPTIONS@" line. It ends in a newline,
// as that program adds none to it.
std::string manPageOptions() {
  std::string text;
  for (const Option& option : optionTable) {
    // .TP takes the next line as the tag and what follows as the indented text, so the usage has
    // to stay on one line. The newlines between the parts matter too, since a request is
    // recognised only at the start of a line.
    text += std::string(".TP\n") + option.manUsage + "\n" + option.manText + "\n";
  }
  return text;
}

} // namespace lamello
