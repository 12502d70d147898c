#include "commit/write_checks.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A staging folder `files/` beside a folder of other files, on one device,
// with a file size limit that a write past 4 KiB meets.
class WriteChecks : public ::testing::Test {
protected:
  void SetUp() override {
    std::string templ = fs::temp_directory_path() / "lamello_checks_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directory(root_ + "/files");
    staged_ = ::open((root_ + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(staged_, 0);
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &limit_);
    const rlimit small{4096, limit_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    lamello::watchStagedWrites(staged_);
  }
  void TearDown() override {
    lamello::stopWatchingWrites();
    ::setrlimit(RLIMIT_FSIZE, &limit_);
    ::signal(SIGXFSZ, SIG_DFL);
    ::close(staged_);
    fs::remove_all(root_);
  }
  int openForWriting(const std::string& name) const {
    return ::open((root_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  std::string root_;
  int staged_ = -1;
  rlimit limit_{};
};

const std::string pastTheLimit(8192, 'x');

// A staged file's failed write is noted, and told to the library as done.
TEST_F(WriteChecks, AStagedFilesFailureIsNoted) {
  const int fd = openForWriting("files/v.nrrd");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, pastTheLimit.data(), pastTheLimit.size()),
            static_cast<ssize_t>(pastTheLimit.size()));
  EXPECT_EQ(lamello::firstFailedWrite(), EFBIG);
  ::close(fd);
}

// Files the run does not write pass every call through as the C library
// answers it: another file on the device, and a file open for reading.
TEST_F(WriteChecks, OtherFilesPassThrough) {
  const int other = openForWriting("v.nrrd");
  ASSERT_GE(other, 0);
  EXPECT_EQ(::write(other, pastTheLimit.data(), pastTheLimit.size()), 4096);
  errno = 0;
  EXPECT_EQ(::write(other, pastTheLimit.data(), pastTheLimit.size()), -1);
  EXPECT_EQ(errno, EFBIG);
  ::close(other);
  const int slice = ::open((root_ + "/v.nrrd").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(slice, 0);
  errno = 0;
  EXPECT_EQ(::write(slice, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(slice);
  EXPECT_EQ(lamello::firstFailedWrite(), 0);
}

// Writing no bytes is no failure, however the count is given.
TEST_F(WriteChecks, AZeroSizeFwriteIsNoFailure) {
  FILE* const stream = std::fopen((root_ + "/files/v.vtk").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  const char bytes[4] = {};
  EXPECT_EQ(std::fwrite(bytes, 0, 4, stream), 0u);
  EXPECT_EQ(std::fwrite(bytes, 4, 0, stream), 0u);
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(lamello::firstFailedWrite(), 0);
}

} // namespace
