#pragma once
// One hexadecimal digit, for the decoders of percent escapes and "\uXXXX" escapes.

namespace vaxo_core {

// The value of the hex digit `c` (either case), or -1 when `c` is none.
int hex_digit(char c) noexcept;

}  // namespace vaxo_core
