#pragma once
// Connect protocol framing (connectrpc.com) for streamed calls with the JSON codec: every
// message is an envelope of one flags byte, a 4-byte big-endian length and the JSON text. The
// last frame of a response stream has flag 0x02 and holds {} or {"error": {...}}.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

inline constexpr std::uint8_t kConnectEndStreamFlag = 0x02;

// One enveloped message.
std::string connect_envelope(std::string_view json_text, std::uint8_t flags = 0);

// Splits a streamed body into envelopes, whatever the chunk boundaries.
class ConnectFrameReader {
 public:
  using OnFrame = std::function<void(std::uint8_t flags, std::string_view payload)>;
  // Largest message accepted; a larger announced length throws std::runtime_error.
  static constexpr std::size_t kMaxFrameBytes = 16u << 20;

  explicit ConnectFrameReader(OnFrame on_frame) : on_frame_(std::move(on_frame)) {}
  void feed(std::string_view chunk);
  // Whether bytes of an unfinished frame are left over.
  bool has_partial_frame() const { return !buffer_.empty(); }

 private:
  OnFrame on_frame_;
  std::string buffer_;
};

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
