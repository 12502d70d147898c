#pragma once

namespace lamello {

// How the values of the slices reach the volume's type.
struct ValueMap {
  enum class Kind {
    // The library's pixel conversion.
    cast,
    // A right shift by `bits`, then clamped to the type.
    shift,
    // `low`..`high` onto the type's range, clamped outside.
    window,
    // The window of the series' own lowest and highest value.
    minmax,
  };
  Kind kind = Kind::cast;
  unsigned bits = 0;
  double low = 0;
  double high = 0;
};

} // namespace lamello
