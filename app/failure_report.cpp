/*
 * Turns a caught exception into a message on standard error and the status EXIT_FAILURE.
 * reportFailure rethrows the pointer it is given so that the catch clauses choose the wording by
 * type. A stop by a signal gets its text from stopReport, which needs only the signal number and
 * whether the output was written.
 */
#include "app/failure_report.h"

#include "commit/safe_output.h"
#include "common/refusals.h"
#include "process/memory_limit.h"
#include "process/stop_signals.h"
#include "registry/unrecognised_slices.h"

#include "itkMacro.h"

#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>

namespace lamello {

std::string stopReport(int signal, bool outputWritten) {
  const char* what = "stopped by a signal";
  std::string name = "signal " + std::to_string(signal);
  // A number not in stopSignals keeps the defaults: 99 would read "stopped by a signal (signal
  // 99)".
  for (const StopSignal& stop : stopSignals) {
    if (stop.number == signal) {
      what = stop.what;
      name = stop.name;
    }
  }
  return std::string("lamello: ") + what + " (" + name + "); the output was " +
         (outputWritten ? "written" : "not written") + "\n";
}

int reportFailure(std::exception_ptr failure) {
  try {
    // Rethrowing a null exception_ptr is undefined, so a null one gets a line of its own.
    if (failure) {
      std::rethrow_exception(failure);
    }
    std::cerr << "lamello: stopped without a reported cause" << std::endl;
  } catch (itk::ExceptionObject& error) {
    if (*memoryLimitNote() != '\0') {
      error.SetDescription(std::string(error.GetDescription()) + memoryLimitNote());
    }
    // lamello's own explanation first: scripts take the library's report
    // as the last thing the run printed.
    if (const auto* slice = dynamic_cast<const UnrecognisedSlice*>(&error)) {
      std::cerr << slice->diagnosis() << std::endl;
    }
    std::cerr << "ExceptionObject caught !" << std::endl;
    std::cerr << error << std::endl;
  } catch (const StoppedBySignal& stop) {
    std::cerr << stopReport(stop.signal, stop.outputWritten) << std::flush;
  } catch (const NotDurable& error) {
    std::cerr << "lamello: " << error.what() << std::endl;
  } catch (const OneLineRefusal& error) {
    std::cerr << "lamello: " << error.what() << std::endl;
  } catch (const std::invalid_argument& error) {
    std::cerr << "lamello: " << error.what() << std::endl;
  } catch (const std::bad_alloc&) {
    std::cerr << "lamello: out of memory" << memoryLimitNote() << std::endl;
  } catch (const std::exception& error) {
    // Has to follow the narrower types: the first matching clause wins, and std::bad_alloc and
    // std::invalid_argument would both end here.
    std::cerr << "lamello: failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "lamello: failed with an exception of unknown type" << std::endl;
  }
  return EXIT_FAILURE;
}

} // namespace lamello
