#pragma once
// Outside input of one size in two shapes, for the benchmarks of what is built from it: an object
// of distinct keys ({"Key1000000":0,"Key1000001":1,...}) and the same bytes as an array
// (["Key1000000",0,"Key1000001",1,...]: as many strings and numbers, "," for ":"). Reading or
// rebuilding the object is meant to cost what the array costs, whatever its keys.
#include <cstddef>
#include <string>

namespace vaxo_bench {

inline constexpr std::size_t kOutsideBytes = 4u << 20;

// `capitals`: keys that snake_case rewrites ("Key..." -> "key..."); else "key...".
inline std::string distinct_keys_text(bool object, bool capitals = true, std::size_t bytes = kOutsideBytes) {
  std::string text(1, object ? '{' : '[');
  const char* word = capitals ? "\"Key" : "\"key";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i != 0) text += ',';
    text += word + std::to_string(1000000 + i) + (object ? "\":" : "\",") + std::to_string(i % 1000);
  }
  text += object ? '}' : ']';
  return text;
}

}  // namespace vaxo_bench
