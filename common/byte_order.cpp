/*
 * Resolves the component type at run time and swaps the caller's buffer in place with ITK's
 * swapper for that type; complex and unknown types match no case and leave it untouched.
 */
#include "common/byte_order.h"

#include "common/component_types.h"

#include "itkByteSwapper.h"

namespace lamello {

void swapBetweenMachineAnd(bool bigEndian, itk::IOComponentEnum type, void* components,
                           std::size_t bytes) {
  visitComponentType(type, [&](auto component) {
    using Swapper = itk::ByteSwapper<decltype(component)>;
    auto* const values = static_cast<decltype(component)*>(components);
    // Whole components only: 7 bytes of a 2-byte type count as 3.
    const auto count = bytes / sizeof component;
    if (bigEndian) {
      Swapper::SwapRangeFromSystemToBigEndian(values, count);
    } else {
      Swapper::SwapRangeFromSystemToLittleEndian(values, count);
    }
    return true;
  });
}

} // namespace lamello
