#include "commit/output_target.h"

#include "itkImageFileWriter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace lamello {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int maximumLinks = 40;

[[noreturn]] void refuse(const std::string& what) {
  throw itk::ImageFileWriterException(__FILE__, __LINE__, what.c_str(), ITK_LOCATION);
}

bool protectedLink(const struct stat& link, const std::string& folder) {
  struct stat owner {};
  return ::stat(folder.c_str(), &owner) == 0 && (owner.st_mode & S_ISVTX) != 0 &&
         (owner.st_mode & S_IWOTH) != 0 && link.st_uid != owner.st_uid &&
         link.st_uid != ::geteuid();
}

} // namespace

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

OutputTarget findOutputTarget(const std::string& outputName) {
  OutputTarget target{outputName};
  // What the name leads to as the kernel follows it: /dev/stdout and
  // /dev/fd/N lead through links that name no path.
  struct stat leadsTo {};
  if (::stat(outputName.c_str(), &leadsTo) == 0 && !S_ISREG(leadsTo.st_mode) &&
      !S_ISDIR(leadsTo.st_mode)) {
    target.inPlace = true;
    return target;
  }
  for (int links = 0;; ++links) {
    struct stat entry {};
    if (::lstat(target.path.c_str(), &entry) != 0) {
      return target;
    }
    if (!S_ISLNK(entry.st_mode)) {
      return target;
    }
    const std::string folder = folderOf(target.path);
    if (protectedLink(entry, folder)) {
      refuse("Cannot write " + outputName + ": " + target.path +
             " is a symbolic link in a sticky world-writable folder, owned by neither the "
             "folder's owner nor this user");
    }
    if (links == maximumLinks) {
      refuse("Cannot write " + outputName + ": " + std::strerror(ELOOP));
    }
    char linked[PATH_MAX];
    const ssize_t length = ::readlink(target.path.c_str(), linked, sizeof linked);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof linked) {
      refuse("Cannot write " + outputName + ": cannot read the link " + target.path + ": " +
             std::strerror(length < 0 ? errno : ENAMETOOLONG));
    }
    const std::string next(linked, static_cast<std::size_t>(length));
    target.path = next[0] == '/' ? next : folder + "/" + next;
    // /dev/stdout and /dev/fd/N lead to a descriptor of the process: the
    // file it has open, whatever name it had, is written in place.
    if (target.path.rfind("/proc/", 0) == 0) {
      target.path = outputName;
      target.inPlace = true;
      return target;
    }
  }
}

} // namespace lamello
