#pragma once

#include "common/slice_identity.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lamello {

// The names of a series' slices, in list order. Numbered names are made
// from their pattern when asked for, so that a run of millions of slices
// holds none of them; listed names are packed end to end. Copies share the
// names, and any thread may ask for them.
class SliceNames {
public:
  SliceNames() = default;
  // `pattern` (one integer conversion, already checked) for every number
  // from `first` to `last`, as the library's numeric series names them.
  static SliceNames numbered(std::string pattern, std::uint32_t first, std::uint32_t last);
  // Names added one by one; with the identity each slice had when a listing
  // first looked at it (none: not looked at), which its reading must find.
  static SliceNames listed(const std::vector<std::string>& names,
                           std::vector<std::optional<SliceIdentity>> firstLooks = {});
  void add(std::string_view name);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::string operator[](std::size_t index) const;
  std::string front() const { return (*this)[0]; }
  std::string back() const { return (*this)[size() - 1]; }

  // The slices' identities when they were listed; empty where none was
  // taken. Another process is not given them: its file system may tell
  // them otherwise.
  const std::vector<std::optional<SliceIdentity>>& firstLooks() const;

  // The names as one string, for another process, and back.
  std::string encoded() const;
  static SliceNames decoded(const std::string& text);

private:
  struct Numbered {
    std::string pattern;
    std::uint32_t first = 0;
    std::size_t count = 0;
  };
  struct Listed {
    std::string characters;
    std::vector<std::size_t> ends;
    std::vector<std::optional<SliceIdentity>> firstLooks;
  };
  std::shared_ptr<const Numbered> numbered_;
  std::shared_ptr<Listed> listed_;
};

} // namespace lamello
