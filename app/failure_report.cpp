#include "failure_report.h"

#include "itkMacro.h"

#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>

namespace lamello {

int reportFailure(std::exception_ptr failure) {
  try {
    if (failure) {
      std::rethrow_exception(failure);
    }
    std::cerr << "lamello: stopped without a reported cause" << std::endl;
  } catch (const itk::ExceptionObject& error) {
    std::cerr << "ExceptionObject caught !" << std::endl;
    std::cerr << error << std::endl;
  } catch (const std::invalid_argument& error) {
    std::cerr << "lamello: " << error.what() << std::endl;
  } catch (const std::bad_alloc&) {
    std::cerr << "lamello: out of memory" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "lamello: failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "lamello: failed with an exception of unknown type" << std::endl;
  }
  return EXIT_FAILURE;
}

} // namespace lamello
