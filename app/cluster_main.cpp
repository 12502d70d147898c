#include "app/command_line.h"
#include "cluster/cluster_stacking.h"
#include "cluster/rank_group.h"
#include "commit/safe_output.h"
#include "process/fatal_backstops.h"
#include "process/memory_limit.h"
#include "process/open_file_limit.h"
#include "process/thread_count.h"
#include "stacking/failure_report.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Only rank 0 holds the output, and only it tells how a stop left it, and
// only until the run's end is told: mpirun stops the ranks that are still
// ending when one has ended with a failure.
std::atomic<bool> stopsSilently{false};

std::string leadsStopReport(int signal, bool outputWritten) {
  if (stopsSilently) {
    return "";
  }
  return lamello::stopReport(signal, outputWritten, "lamello-mpi") +
         (!outputWritten && lamello::stagingKeptForResume()
              ? "lamello-mpi: the slabs written and synced are kept: the same command with "
                "--resume goes on from them\n"
              : "");
}

// Rank 0 checks the command line and lists the slices, as lamello does;
// the others take the names from it.
int runOnRanks(const lamello::RankGroup& group, int argc, char* argv[]) {
  using namespace lamello;
  std::optional<Stacking> stacking;
  int status = EXIT_SUCCESS;
  std::string names;
  if (group.leads()) {
    try {
      stacking = prepareStacking(argc, argv, status, true);
    } catch (...) {
      status = reportFailure(std::current_exception());
    }
    names = stacking ? stacking->outputs.front().fileNames.encoded() : "";
  }
  // Rank 0's status where the run ends there.
  std::uint64_t goOn = stacking ? 1 : 0;
  group.broadcast(goOn);
  if (goOn == 0) {
    std::uint64_t ended = static_cast<std::uint64_t>(status);
    group.broadcast(ended);
    return static_cast<int>(ended);
  }
  group.broadcast(names);
  std::uint64_t rescaled =
      stacking && stacking->options.type.stored && !stacking->outputs.front().type.stored;
  group.broadcast(rescaled);
  if (!group.leads()) {
    stacking = followStacking(argc, argv, SliceNames::decoded(names), rescaled != 0);
  }
  const SeriesOutput& output = stacking->outputs.front();
  return stackSlicesOnRanks(group, output.fileNames, output.outputName, output.type,
                            stacking->options.map, stacking->options.resume,
                            stacking->options.mpiIo);
}

} // namespace

int main(int argc, char* argv[]) {
  lamello::fitMallocToMemoryLimits();
  // Before MPI starts threads of its own: they must not take the stop
  // signals either.
  lamello::installFatalBackstops({lamello::reportFailure, leadsStopReport, lamello::stopOutput,
                                  lamello::discardStaging, lamello::discardStagingAfterCrash});
  const lamello::RankGroup group(argc, argv);
  stopsSilently = !group.leads();
  lamello::useTheProcessCpus();
  lamello::openAsManyFilesAsAllowed();
  int status = EXIT_FAILURE;
  try {
    status = runOnRanks(group, argc, argv);
  } catch (...) {
    status = lamello::reportFailure(std::current_exception());
  }
  // A stop after a run that failed adds nothing to its report; after one
  // that wrote its output, it says so.
  stopsSilently = status != EXIT_SUCCESS || !group.leads();
  return status;
}
