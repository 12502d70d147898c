/*
 * Turns a failure or a stop signal into the text a run prints to standard error. reportFailure
 * prints what failureReport builds, and failureReport finds the kind of failure by rethrowing the
 * pointer and letting the first handler that matches write its line. A stop signal gets its line
 * from stopReport, which serves callers with a bare signal number too.
 */
#include "stacking/failure_report.h"

#include "commit/safe_output.h"
#include "common/refusals.h"
#include "process/memory_limit.h"
#include "process/stop_signals.h"
#include "registry/unrecognised_slices.h"

#include "itkMacro.h"

#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace lamello {

std::string stopReport(int signal, bool outputWritten) {
  return stopReport(signal, outputWritten, "lamello");
}

std::string stopReport(int signal, bool outputWritten, const std::string& program) {
  const char* what = "stopped by a signal";
  std::string name = "signal " + std::to_string(signal);
  // A number absent from the table keeps the defaults: were 99 absent, the line would read
  // "stopped by a signal (signal 99)".
  for (const StopSignal& stop : stopSignals) {
    if (stop.number == signal) {
      what = stop.what;
      name = stop.name;
    }
  }
  return program + ": " + what + " (" + name + "); the output was " +
         (outputWritten ? "written" : "not written") + "\n";
}

std::string failureReport(std::exception_ptr failure) {
  std::ostringstream report;
  try {
    // Rethrowing a null pointer is undefined behaviour, so an empty failure gets a line of its
    // own.
    if (failure) {
      std::rethrow_exception(failure);
    }
    report << "lamello: stopped without a reported cause" << '\n';
  } catch (itk::ExceptionObject& error) {
    // The note joins the description before the exception is printed, so it comes out inside the
    // library's report.
    const std::string note = memoryLimitNoteFor(error.GetDescription());
    if (!note.empty()) {
      error.SetDescription(std::string(error.GetDescription()) + note);
    }
    // lamello's own explanation first: scripts take the library's report
    // as the last thing the run printed.
    if (const auto* slice = dynamic_cast<const UnrecognisedSlice*>(&error)) {
      report << slice->diagnosis() << '\n';
    }
    report << "ExceptionObject caught !" << '\n';
    report << error << '\n';
  } catch (const StoppedBySignal& stop) {
    report << stopReport(stop.signal, stop.outputWritten);
  } catch (const NotDurable& error) {
    report << "lamello: " << error.what() << '\n';
  } catch (const OneLineRefusal& error) {
    report << "lamello: " << error.what() << '\n';
  } catch (const std::invalid_argument& error) {
    report << "lamello: " << error.what() << '\n';
  } catch (const std::bad_alloc&) {
    report << "lamello: out of memory" << memoryLimitNote() << '\n';
  } catch (const std::exception& error) {
    // Handlers are tried in order, so this broad one has to stay below those for
    // std::invalid_argument and std::bad_alloc, which derive from std::exception.
    report << "lamello: failed: " << error.what() << '\n';
  } catch (...) {
    report << "lamello: failed with an exception of unknown type" << '\n';
  }
  return report.str();
}

int reportFailure(std::exception_ptr failure) {
  try {
    // The text is complete before any of it is printed, so running out of memory while building it
    // leaves just the short line below.
    std::cerr << failureReport(std::move(failure)) << std::flush;
  } catch (const std::bad_alloc&) {
    // No memory left for the report itself.
    std::cerr << "lamello: out of memory" << memoryLimitNote() << std::endl;
  }
  return EXIT_FAILURE;
}

} // namespace lamello
