/*
 * Wraps the MPI calls on MPI_COMM_WORLD that the ranks exchange numbers and text with, turning a
 * failed call into a std::runtime_error. The constructor starts MPI and learns the rank and size
 * that the other methods rely on; the destructor ends MPI, so the group has to outlive every
 * exchange. Collective methods block until the other ranks join in, whereas sendToLead, send and
 * receive pair two ranks, a size message going ahead of the bytes.
 */
#include "cluster/rank_group.h"

#include <mpi.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <stdexcept>

namespace lamello {
namespace {

// Gets to see a failure only where MPI returns it, which the constructor arranges by setting
// MPI_ERRORS_RETURN.
void check(int result, const char* call) {
  if (result != MPI_SUCCESS) {
    throw std::runtime_error(std::string("MPI: ") + call + " failed");
  }
}

// MPI counts in int: large messages go in pieces, after their size.
constexpr std::uint64_t pieceBytes = std::uint64_t{1} << 30;
// Sizes and bytes carry different tags, so that a receive waiting for a size cannot match a piece.
constexpr int sizeTag = 2;
constexpr int pieceTag = 3;

std::uint64_t receivedSize(int from) {
  std::uint64_t size = 0;
  check(MPI_Recv(&size, 1, MPI_UINT64_T, from, sizeTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
        "MPI_Recv");
  return size;
}

// Must cut the bytes just as send does, as each receive here matches one send there; a size of 0
// receives no piece.
void receivePieces(void* bytes, std::uint64_t size, int from) {
  auto* at = static_cast<char*>(bytes);
  for (std::uint64_t done = 0; done < size; done += pieceBytes) {
    const auto piece = static_cast<int>(std::min(pieceBytes, size - done));
    check(MPI_Recv(at + done, piece, MPI_BYTE, from, pieceTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
          "MPI_Recv");
  }
}

} // namespace

RankGroup::RankGroup(int& argc, char**& argv) {
  // MPI is called from the main thread only; the workers never call it.
  int provided = 0;
  check(MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided), "MPI_Init_thread");
  // A failed call returns, for lamello's own report, rather than ending the job.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  check(MPI_Comm_rank(MPI_COMM_WORLD, &rank_), "MPI_Comm_rank");
  check(MPI_Comm_size(MPI_COMM_WORLD, &size_), "MPI_Comm_size");
}

RankGroup::~RankGroup() {
#if defined(__SANITIZE_ADDRESS__)
  // Leaks are looked for while Open MPI's components are loaded: what they
  // keep is still reachable, and the leaks that MPI_Finalize leaves behind
  // come from components it has unloaded, which no report could name.
  __lsan_do_leak_check();
#endif
  MPI_Finalize();
}

// The length travels first, so that the other ranks can make room before the characters arrive;
// what they held is overwritten.
void RankGroup::broadcast(std::string& text) const {
  std::uint64_t length = text.size();
  broadcast(length);
  text.resize(length);
  check(MPI_Bcast(text.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD), "MPI_Bcast");
}

void RankGroup::broadcast(std::uint64_t& value) const {
  check(MPI_Bcast(&value, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD), "MPI_Bcast");
}

std::uint64_t RankGroup::sumBefore(std::uint64_t value) const {
  std::uint64_t sum = 0;
  check(MPI_Exscan(&value, &sum, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD), "MPI_Exscan");
  // MPI leaves rank 0's result undefined.
  return rank_ == 0 ? 0 : sum;
}

// Each rank must pass the same number of values; those of rank r start at r times that number in
// the result.
std::vector<std::uint64_t> RankGroup::gather(const std::vector<std::uint64_t>& values) const {
  std::vector<std::uint64_t> all(values.size() * static_cast<std::size_t>(size_));
  check(MPI_Allgather(values.data(), static_cast<int>(values.size()), MPI_UINT64_T, all.data(),
                      static_cast<int>(values.size()), MPI_UINT64_T, MPI_COMM_WORLD),
        "MPI_Allgather");
  return all;
}

std::pair<std::uint64_t, int> RankGroup::least(std::uint64_t value) const {
  std::uint64_t least = 0;
  check(MPI_Allreduce(&value, &least, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD), "MPI_Allreduce");
  // A rank that does not hold the least offers size_, which is above every rank and so cannot win.
  // Values 7, 3, 3 on ranks 0 to 2 offer 3, 1, 2, giving {3, 1}.
  int from = value == least ? rank_ : size_;
  int first = 0;
  check(MPI_Allreduce(&from, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD), "MPI_Allreduce");
  return {least, first};
}

double RankGroup::lowest(double value) const {
  double result = 0;
  check(MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD), "MPI_Allreduce");
  return result;
}

double RankGroup::highest(double value) const {
  double result = 0;
  check(MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD), "MPI_Allreduce");
  return result;
}

// Reduced in place, so the vectors must be equally long on every rank.
void RankGroup::highestEach(std::vector<std::uint8_t>& values) const {
  check(MPI_Allreduce(MPI_IN_PLACE, values.data(), static_cast<int>(values.size()), MPI_UINT8_T,
                      MPI_MAX, MPI_COMM_WORLD),
        "MPI_Allreduce");
}

void RankGroup::sendToLead(int from, std::string& text) const {
  // Rank 0's own text is already where it belongs, and ranks that are neither sender nor receiver
  // have nothing to do.
  if (from == 0 || (rank_ != from && rank_ != 0)) {
    return;
  }
  if (rank_ == from) {
    send(text.data(), text.size(), 0);
    return;
  }
  text.resize(receivedSize(from));
  receivePieces(text.data(), text.size(), from);
}

void RankGroup::send(const void* bytes, std::uint64_t size, int to) const {
  check(MPI_Send(&size, 1, MPI_UINT64_T, to, sizeTag, MPI_COMM_WORLD), "MPI_Send");
  const auto* at = static_cast<const char*>(bytes);
  // With pieces of 1 GiB, each count fits an int: 2.5 GiB goes as 1, 1 and 0.5 GiB.
  for (std::uint64_t done = 0; done < size; done += pieceBytes) {
    const auto piece = static_cast<int>(std::min(pieceBytes, size - done));
    check(MPI_Send(at + done, piece, MPI_BYTE, to, pieceTag, MPI_COMM_WORLD), "MPI_Send");
  }
}

std::uint64_t RankGroup::receive(void* bytes, std::uint64_t capacity, int from) const {
  const std::uint64_t size = receivedSize(from);
  // Checked before any piece is received, so that nothing is written past the caller's buffer.
  if (size > capacity) {
    throw std::runtime_error("rank " + std::to_string(from) + " sent more than was asked for");
  }
  receivePieces(bytes, size, from);
  return size;
}

} // namespace lamello
