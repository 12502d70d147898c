/*
 * Holds the names of a series of slices in one of two forms: a printf pattern with a range of
 * numbers, or a list packed into one string. Indexing makes each name on demand, and encoded and
 * decoded carry either form through a string. The numbered form is fixed once made, while a list
 * can grow through add, which first copies a list that others share.
 */
#include "common/slice_names.h"

#include <cstdio>
#include <stdexcept>

namespace lamello {

SliceNames SliceNames::numbered(std::string pattern, std::uint32_t first, std::uint32_t last) {
  SliceNames names;
  // Widened before the subtraction, so that the full 32-bit range does not wrap to 0 where size_t
  // has 64 bits; 3 to 7 gives 5, and a reversed range none.
  const std::size_t count = last < first ? 0 : std::size_t{last} - first + 1;
  names.numbered_ = std::make_shared<const Numbered>(Numbered{std::move(pattern), first, count});
  return names;
}

SliceNames SliceNames::listed(const std::vector<std::string>& names,
                              std::vector<std::optional<SliceIdentity>> firstLooks) {
  SliceNames listed;
  for (const std::string& name : names) {
    listed.add(name);
  }
  if (!firstLooks.empty()) {
    if (firstLooks.size() != names.size()) {
      throw std::logic_error("an identity for each listed slice");
    }
    // Set after the names, since add clears the identities. The list exists here: the sizes match
    // and are not 0.
    listed.listed_->firstLooks = std::move(firstLooks);
  }
  return listed;
}

const std::vector<std::optional<SliceIdentity>>& SliceNames::firstLooks() const {
  static const std::vector<std::optional<SliceIdentity>> none;
  return listed_ ? listed_->firstLooks : none;
}

void SliceNames::add(std::string_view name) {
  if (numbered_) {
    throw std::logic_error("a name added to numbered slice names");
  }
  if (!listed_) {
    listed_ = std::make_shared<Listed>();
  } else if (listed_.use_count() > 1) {
    listed_ = std::make_shared<Listed>(*listed_);
  }
  listed_->characters.append(name);
  // Each end is also the next name's start: "a.png" and "bc.png" give ends 5 and 11, so name 1 is
  // the 6 characters from 5.
  listed_->ends.push_back(listed_->characters.size());
  // The identities go one to a name, so a longer list makes them stale.
  listed_->firstLooks.clear();
}

std::size_t SliceNames::size() const {
  return numbered_ ? numbered_->count : listed_ ? listed_->ends.size() : 0;
}

std::string SliceNames::operator[](std::size_t index) const {
  if (index >= size()) {
    throw std::out_of_range("slice " + std::to_string(index) + " of " + std::to_string(size()));
  }
  if (listed_) {
    const std::size_t start = index == 0 ? 0 : listed_->ends[index - 1];
    return listed_->characters.substr(start, listed_->ends[index] - start);
  }
  // The numeric series passes its number as an unsigned long, whatever the
  // conversion's length; the pattern was checked to take one integer.
  const auto number = static_cast<unsigned long>(numbered_->first + index);
  const char* const pattern = numbered_->pattern.c_str();
  char stack[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::snprintf(stack, sizeof stack, pattern, number);
  if (length < 0) {
    throw std::runtime_error("the pattern \"" + numbered_->pattern + "\" names no slice");
  }
  // The length leaves out the terminating null, so a name of 256 characters no longer fits the
  // array and is formatted again at its full size.
  if (static_cast<std::size_t>(length) < sizeof stack) {
    return std::string(stack, static_cast<std::size_t>(length));
  }
  std::string name(static_cast<std::size_t>(length), '\0');
  std::snprintf(name.data(), name.size() + 1, pattern, number);
#pragma GCC diagnostic pop
  return name;
}

// The pattern comes last, as it may hold spaces; listed names each end in a null, which no file
// name can contain. First looks are not carried over.
std::string SliceNames::encoded() const {
  if (numbered_) {
    return "n" + std::to_string(numbered_->first) + ' ' + std::to_string(numbered_->count) + ' ' +
           numbered_->pattern;
  }
  std::string text = "l";
  for (std::size_t i = 0; i < size(); ++i) {
    text += (*this)[i];
    text += '\0';
  }
  return text;
}

SliceNames SliceNames::decoded(const std::string& text) {
  SliceNames names;
  if (!text.empty() && text[0] == 'n') {
    std::size_t used = 0;
    const auto first = static_cast<std::uint32_t>(std::stoul(text.substr(1), &used));
    // Skips the "n", the digits and a space: in "n3 5 s%d.png" the count starts at 3 and the
    // pattern at 5.
    const std::size_t countAt = 1 + used + 1;
    const std::size_t count = std::stoull(text.substr(countAt), &used);
    names.numbered_ =
        std::make_shared<const Numbered>(Numbered{text.substr(countAt + used + 1), first, count});
    return names;
  }
  for (std::size_t at = 1; at < text.size();) {
    const auto end = text.find('\0', at);
    names.add(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  return names;
}

} // namespace lamello
