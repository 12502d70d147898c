#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lamello {

// The processes of one MPI job, as lamello-mpi uses them: the calls below
// are collective (every rank makes each of them, in the same order) but
// `sendToLead`, whose `from` rank sends what rank 0 receives.
class RankGroup {
public:
  RankGroup(int& argc, char**& argv);
  ~RankGroup();
  RankGroup(const RankGroup&) = delete;
  RankGroup& operator=(const RankGroup&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }
  bool leads() const { return rank_ == 0; }

  // Rank 0's `text` on every rank.
  void broadcast(std::string& text) const;
  void broadcast(std::uint64_t& value) const;
  // The least `value` of all ranks, and the least rank that gave it.
  std::pair<std::uint64_t, int> least(std::uint64_t value) const;
  // The least and the greatest of every rank's.
  double lowest(double value) const;
  double highest(double value) const;
  // Each element the greatest of every rank's.
  void highestEach(std::vector<std::uint8_t>& values) const;
  // The sum of the values of the ranks before this one; 0 on rank 0.
  std::uint64_t sumBefore(std::uint64_t value) const;
  // Every rank's `values`, as many on each, in rank order.
  std::vector<std::uint64_t> gather(const std::vector<std::uint64_t>& values) const;
  // Sent by rank `from` and received by rank 0; `text` is rank 0's result.
  void sendToLead(int from, std::string& text) const;
  // Point to point, not collective: `size` bytes to rank `to`; what rank
  // `from` sent, up to `capacity` bytes, returning its size. Messages between
  // two ranks arrive in the order they were sent.
  void send(const void* bytes, std::uint64_t size, int to) const;
  std::uint64_t receive(void* bytes, std::uint64_t capacity, int from) const;

private:
  int rank_ = 0;
  int size_ = 1;
};

} // namespace lamello
