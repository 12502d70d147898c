#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lamello {

// The outputs of --series=each, one for each of the series' `numbers`:
// `templateName` with its one %s replaced by the number (%% a percent
// sign), or without one, `outputName` with _sNNN before its format's
// extension. Series that share a number, or have none (0), are told apart
// by -1, -2 ... in their order. The number is the only part taken from the
// slices: it is digits alone, and the names all fall in one folder. Throws
// std::invalid_argument, in one line, for a template that cannot name them.
std::vector<std::string> seriesOutputNames(const std::optional<std::string>& templateName,
                                           const std::string& outputName,
                                           const std::vector<std::optional<long>>& numbers);

} // namespace lamello
