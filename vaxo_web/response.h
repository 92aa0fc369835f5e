#pragma once
// Responses: plain bytes, JSON, redirects and streamed bodies.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vaxo_web/http_types.h"

namespace vaxo_web {

enum class ResponseKind { Plain, Json, Redirect, Streaming };

// Handed to a streaming producer. write() blocks while the client is behind (back-pressure)
// and returns false once the connection is gone; the producer should then return.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  virtual bool write(std::string_view chunk) = 0;
  // True once the client has gone or the connection failed.
  virtual bool closed() const = 0;
};

using StreamProducer = std::function<void(ChunkWriter&)>;

struct CookieOptions {
  std::optional<long long> max_age;  // seconds
  std::string expires;               // an HTTP date, as written
  std::string path = "/";
  std::string domain;
  bool secure = false;
  bool httponly = false;
  std::string samesite = "lax";  // "lax", "strict", "none" or "" (left out)
};

class Response {
 public:
  Response() = default;
  Response(int status_code, std::string body_bytes, std::string content_type = "text/plain; charset=utf-8");

  int status = 200;
  ResponseKind kind = ResponseKind::Plain;
  Headers headers;
  std::string body;
  // A kept text sent as the body instead of `body` (then empty): shared with its keeper and never
  // copied, however many answers send it at once. See shared() and body_view().
  std::shared_ptr<const std::string> shared_body;
  // For JSON responses: the content that `body` is the dump of.
  std::optional<nlohmann::ordered_json> json_content;
  // For streaming responses: runs on a worker thread and writes the body in chunks.
  StreamProducer producer;

  static Response json(nlohmann::ordered_json content, int status = 200);
  static Response text(std::string content, int status = 200);
  static Response html(std::string content, int status = 200);
  // An answer whose body is `text` as it is kept (a document built once and sent to every caller).
  static Response shared(std::shared_ptr<const std::string> text, std::string content_type, int status = 200);
  // A redirect to `url` (Location header), 307 unless told.
  static Response redirect(std::string url, int status = 307);
  // A chunked response whose body `producer` writes. With a Content-Length header set, the body
  // goes unchunked and the producer must write exactly that many bytes (else the connection is
  // cut, so that the client never takes a short body for a whole one).
  static Response streaming(StreamProducer producer, std::string content_type = "application/octet-stream",
                            int status = 200);

  void set_header(std::string name, std::string value) { headers.set(std::move(name), std::move(value)); }
  void set_cookie(const std::string& name, const std::string& value, const CookieOptions& options = {});
  void delete_cookie(const std::string& name, const std::string& path = "/", const std::string& domain = "");

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  bool is_streaming() const noexcept { return kind == ResponseKind::Streaming; }
  // The body's bytes: the shared text when there is one, else `body`.
  std::string_view body_view() const noexcept { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  // The body as JSON (parsed from the bytes when not a JSON response); throws on invalid JSON.
  nlohmann::ordered_json json_body() const;
  // Runs the producer of a streaming response to its end and keeps the bytes in `body`;
  // the response is then a plain one. No effect on other kinds.
  Response& collect();
};

// {"detail": detail} with the given status.
Response error_response(int status, const std::string& detail);

}  // namespace vaxo_web
