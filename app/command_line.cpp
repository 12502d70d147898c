/*
 * Turns argv into outputs with their slice names and stacks them. prepareStacking parses, refuses
 * option combinations, puts the options into process-wide settings through applyOptions, and lists
 * the slices from a folder, a list file or a numbered pattern; runCommandLine hands the result to
 * the stacking. followStacking builds the same result from names made elsewhere, without the
 * checks or the listing. Both apply the options before they return, so the settings are in place
 * when stacking starts.
 */
#include "app/command_line.h"

#include "app/argument_checks.h"
#include "app/options.h"
#include "app/series_outputs.h"
#include "app/slice_list.h"
#include "commit/safe_output.h"
#include "common/file_names.h"
#include "reading/slice_folder.h"
#include "stacking/sidecar.h"
#include "stacking/stack_slices.h"
#include "writing/deflate_block.h"
#include "writing/zarr_store.h"

#include "itkMultiThreaderBase.h"
#include "itkNumericSeriesFileNames.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lamello {

namespace {

void printUsage(const char* program) {
  std::cerr << "Usage: " << std::endl;
  std::cerr << program << " pattern firstSliceValue lastSliceValue outputImageFile" << std::endl;
}

// Writes to standard output and flushes; a reader that went away shows as
// EPIPE, SIGPIPE being blocked.
void printOut(const std::string& text, const char* what) {
  std::cout << text << std::flush;
  if (!std::cout) {
    // A reader such as head that closes the pipe ends the run as a stop by SIGPIPE with no output
    // written, not as a write error. The flush above makes the failure show here, while errno
    // still tells its cause.
    if (errno == EPIPE) {
      throw StoppedBySignal(SIGPIPE, false);
    }
    throw std::runtime_error(std::string("cannot write ") + what + ": " + std::strerror(errno));
  }
}

SliceNames numberedNames(const std::vector<std::string>& operands) {
  const char* const pattern = operands[0].c_str();
  checkPattern(pattern);
  // Both file name checks run before either number is read: a shell-expanded pattern puts names
  // here, and sliceNumber would turn "slice_002.png" into 0.
  checkNotAFileName("firstSliceValue", operands[1].c_str());
  checkNotAFileName("lastSliceValue", operands[2].c_str());
  const std::uint32_t first = sliceNumber("firstSliceValue", operands[1].c_str());
  const std::uint32_t last = sliceNumber("lastSliceValue", operands[2].c_str());

  if (first > last) {
    // Refused in the library's words.
    const auto nameGenerator = itk::NumericSeriesFileNames::New();
    nameGenerator->SetSeriesFormat(pattern);
    nameGenerator->SetStartIndex(first);
    nameGenerator->SetEndIndex(last);
    // Throws, because the start index lies above the end index, so a reversed range does not reach
    // SliceNames::numbered. Equal numbers are not refused.
    nameGenerator->GetFileNames();
  }
  return SliceNames::numbered(pattern, first, last);
}

// A folder run's outputs: its series, each with its output's name and type.
std::vector<SeriesOutput> folderOutputs(const Options& options, const std::string& outputName) {
  const auto series =
      folderSlices({*options.folder, options.recursive, options.series, options.allowUneven});
  std::vector<std::optional<long>> numbers;
  for (const FolderSeries& one : series) {
    numbers.push_back(one.number);
  }
  // The loop below indexes names and series with the same i, so names must be at least as long as
  // series. Without --series=each the one name serves a single series.
  const auto names = options.series == "each"
                         ? seriesOutputNames(options.outputNames, outputName, numbers)
                         : std::vector<std::string>{outputName};
  std::vector<SeriesOutput> outputs;
  for (std::size_t i = 0; i < series.size(); ++i) {
    // A copy for each series: one whose rescale varies switches to float32 without changing the
    // type of the others. A type other than stored is left as the user asked.
    VolumeType type = options.type;
    if (type.stored && !series[i].rescaleVaries.empty()) {
      type = eachSliceRescaled();
      std::cerr << "lamello: \"" << *options.folder
                << "\": the rescale varies from slice to slice (" << series[i].rescaleVaries
                << "): float32, each slice's rescale applied" << std::endl;
    }
    outputs.push_back({SliceNames::listed(series[i].slices, series[i].looks), names[i], type});
  }
  return outputs;
}

} // namespace

// The index may lie past the last operand, so a caller compares it with operands.size() first or
// reads through at().
std::size_t outputAt(const CommandLine& line) {
  // The output follows the list, or the pattern and its two numbers.
  return line.options.files || line.options.folder ? 0 : 3;
}

void applyOptions(const Options& options) {
  if (options.threads) {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(*options.threads);
  }
  useDeflateLevel(options.level.value_or(defaultDeflateLevel));
  StoreLayout layout;
  // value_or with the field itself keeps the default of StoreLayout when the option was not given.
  layout.chunks = options.chunks.value_or(layout.chunks);
  layout.levels = options.levels.value_or(layout.levels);
  layout.compression.codec = options.compression.value_or(layout.compression.codec);
  // Handed on as an optional, unlike the deflate level above, so the store can still tell a level
  // that was not given from one that was.
  layout.compression.level = options.level;
  layout.memory = options.memory.value_or(layout.memory);
  if (options.part) {
    layout.part = (*options.part)[0];
    layout.parts = (*options.part)[1];
  }
  layout.finish = options.finish;
  useStoreLayout(layout);
  useVoxelSize({options.spacing, options.unit.value_or(SpatialUnit::none)});
  useSidecar({options.sidecar, options.keepIdentity});
}

// With no Stacking returned, status is EXIT_SUCCESS after the help or version and EXIT_FAILURE
// after the usage text. Refusals that need only the command line come before any slice is listed.
std::optional<Stacking> prepareStacking(int argc, char* argv[], int& status, bool onRanks) {
  const CommandLine line = parseCommandLine(argc, argv);
  const Options& options = line.options;
  status = EXIT_SUCCESS;
  if (options.help) {
    printOut(helpText(onRanks ? "lamello-mpi" : "lamello"), "the help");
    return std::nullopt;
  }
  if (options.version) {
    printOut("lamello " LAMELLO_VERSION "\n", "the version");
    return std::nullopt;
  }
  // lamello goes on from a stopped run of its own into a store.
  const bool storeResume = options.resume && !options.mpiIo &&
                           line.operands.size() > outputAt(line) &&
                           endsWith(lowerCase(line.operands[outputAt(line)]), ".ome.zarr");
  // In lamello, --resume passes for an output such as "vol.ome.zarr" but not for "vol.nrrd", and
  // not together with --mpi-io.
  if (line.ranksOnly && !onRanks && !storeResume) {
    throw std::invalid_argument(*line.ranksOnly);
  }
  const bool eachSeries = options.series == "each";
  if (options.outputNames && !eachSeries) {
    throw std::invalid_argument("--output-names: only --series=each takes it");
  }
  if (options.outputNames && line.operands.size() > outputAt(line)) {
    throw std::invalid_argument("--output-names: it names the outputs, in place of \"" +
                                line.operands[outputAt(line)] + "\"");
  }
  // A pattern needs four operands and a list or folder one, unless --output-names stands in for
  // the output. Passing this test makes the operand index used for outputName valid.
  if (!options.outputNames && line.operands.size() <= outputAt(line)) {
    printUsage(argc > 0 ? argv[0] : "lamello");
    status = EXIT_FAILURE;
    return std::nullopt;
  }
  const std::string outputName =
      options.outputNames ? *options.outputNames : line.operands[outputAt(line)];
  if (options.storeOption && !endsWith(lowerCase(outputName), ".ome.zarr")) {
    throw std::invalid_argument(*options.storeOption +
                                ": only an .ome.zarr output takes it, not \"" + outputName + "\"");
  }
  if (options.part && options.finish) {
    throw std::invalid_argument("--finish: a run writes a part or finishes the parts, not both");
  }
  if (onRanks && (options.part || options.finish)) {
    throw std::invalid_argument(std::string(options.part ? "--part" : "--finish") +
                                ": lamello-mpi's ranks are its parts; lamello writes one");
  }
  // These settings belong to the process, so a refusal further down leaves them changed.
  applyOptions(options);
  if (options.files && options.folder) {
    throw std::invalid_argument("--folder: the slices come from a folder or a list, not both");
  }
  if (options.keepIdentity && !options.sidecar) {
    throw std::invalid_argument("--keep-identity: only --sidecar takes it");
  }
  // The message names the first of the three that was given: --series with --allow-uneven is
  // reported as --series.
  if (!options.folder && (options.recursive || options.series || options.allowUneven)) {
    throw std::invalid_argument(std::string(options.recursive ? "--recursive"
                                            : options.series  ? "--series"
                                                              : "--allow-uneven") +
                                ": only --folder takes it");
  }
  if (eachSeries && (onRanks || options.resume || options.part || options.finish)) {
    throw std::invalid_argument(std::string("--series=each: ") +
                                (onRanks
                                     ? "lamello-mpi writes one series; lamello writes each"
                                     : "each series is written afresh, not resumed or in parts"));
  }
  // Takes its own copy of the options, since the reference points into line, which ends with this
  // function.
  Stacking stacking{options, {}};
  if (options.folder) {
    stacking.outputs = folderOutputs(options, outputName);
  } else {
    stacking.outputs.push_back(
        {options.files ? readSliceList(*options.files) : numberedNames(line.operands), outputName,
         options.type});
  }
  // Every output is checked before the first name is printed, so a refused plane count leaves no
  // listing behind.
  for (const SeriesOutput& output : stacking.outputs) {
    checkPlaneCount(output.outputName, output.fileNames.size());
  }
  if (!options.quiet) {
    for (const SeriesOutput& output : stacking.outputs) {
      for (std::size_t i = 0; i < output.fileNames.size(); ++i) {
        printOut("File: " + output.fileNames[i] + "\n", "the listing");
      }
    }
  }
  // Each output is compared with the slices of all series, as the output of one may be a slice of
  // another: three series make nine calls.
  for (const SeriesOutput& output : stacking.outputs) {
    for (const SeriesOutput& slices : stacking.outputs) {
      checkOutputIsNoSlice(slices.fileNames, output.outputName);
    }
  }
  return stacking;
}

// Expects the arguments that prepareStacking has already accepted. A missing output operand leaves
// as std::out_of_range from at().
Stacking followStacking(int argc, char* argv[], const SliceNames& fileNames,
                        bool eachSliceRescaled) {
  const CommandLine line = parseCommandLine(argc, argv);
  applyOptions(line.options);
  // The lamello:: qualifier is needed because the bool parameter hides the function of the same
  // name.
  return {line.options,
          {{fileNames, line.operands.at(outputAt(line)),
            eachSliceRescaled ? lamello::eachSliceRescaled() : line.options.type}}};
}

int runCommandLine(int argc, char* argv[]) {
  int status = EXIT_SUCCESS;
  if (auto stacking = prepareStacking(argc, argv, status, false)) {
    const Options& options = stacking->options;
    if (options.series == "each") {
      stackEachSeries(stacking->outputs, options.map);
    } else {
      // Without --series=each the one output is the first, and only this path passes on --resume.
      const SeriesOutput& output = stacking->outputs.front();
      stackSlices(output.fileNames, output.outputName, output.type, options.map, options.resume);
    }
  }
  return status;
}

} // namespace lamello
