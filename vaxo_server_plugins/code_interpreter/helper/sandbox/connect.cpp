/*
 * Packs a JSON text into a length-prefixed envelope and, in the other direction, cuts a byte
 * stream into such frames, holding an unfinished one between calls of feed.
 */
#include "vaxo_server_plugins/code_interpreter/helper/sandbox/connect.h"

#include <stdexcept>

namespace vaxo_server_plugins::code_interpreter::helper::sandbox {

std::string connect_envelope(std::string_view json_text, std::uint8_t flags) {
  const auto n = static_cast<std::uint32_t>(json_text.size());
  std::string out;
  out.reserve(5 + json_text.size());
  out.push_back(static_cast<char>(flags));
  // For 300 bytes of JSON the four length bytes are 00 00 01 2C.
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(json_text);
  return out;
}

void ConnectFrameReader::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::size_t at = 0;
  while (buffer_.size() - at >= 5) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at);
    const std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
    if (length > kMaxFrameBytes) throw std::runtime_error("Connect frame too large");
    if (buffer_.size() - at - 5 < length) break;
    // The payload is a view into buffer_, valid only during the call, so buffer_ is erased after
    // the loop, not here.
    on_frame_(p[0], std::string_view(buffer_).substr(at + 5, length));
    at += 5 + length;
  }
  buffer_.erase(0, at);
}

}  // namespace vaxo_server_plugins::code_interpreter::helper::sandbox
