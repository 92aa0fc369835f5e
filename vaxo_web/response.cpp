/*
 * Builds HTTP answers and reads their bodies back. Each factory fills one Response: its bytes lie
 * in `body` or `shared_body`, or come later from a producer. collect() runs that producer into
 * `body`, after which body_view() and json_body() see the whole answer. Cookies, the content type
 * and a redirect's target are kept as headers.
 */
#include "vaxo_web/response.h"

#include "vaxo_json/parallel.h"
#include "vaxo_json/parse.h"

namespace vaxo_web {

Response::Response(int status_code, std::string body_bytes, std::string content_type)
    : status(status_code), body(std::move(body_bytes)) {
  if (!content_type.empty()) headers.add("content-type", std::move(content_type));
}

Response Response::json(nlohmann::ordered_json content, int status) {
  Response r;
  r.status = status;
  r.kind = ResponseKind::Json;
  // Dumped before the move below, which would leave nothing to dump. With `replace`, invalid UTF-8
  // becomes U+FFFD in the bytes instead of an exception.
  r.body = vaxo_json::dump(content, nlohmann::ordered_json::error_handler_t::replace);
  r.json_content = std::move(content);
  r.headers.add("content-type", "application/json");
  return r;
}

Response Response::text(std::string content, int status) {
  return Response(status, std::move(content), "text/plain; charset=utf-8");
}

Response Response::html(std::string content, int status) {
  return Response(status, std::move(content), "text/html; charset=utf-8");
}

Response Response::shared(std::shared_ptr<const std::string> text, std::string content_type, int status) {
  Response r(status, std::string(), std::move(content_type));
  r.shared_body = std::move(text);
  return r;
}

Response Response::redirect(std::string url, int status) {
  Response r;
  r.status = status;
  r.kind = ResponseKind::Redirect;
  r.headers.add("location", std::move(url));
  return r;
}

Response Response::streaming(StreamProducer producer, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.kind = ResponseKind::Streaming;
  r.producer = std::move(producer);
  if (!content_type.empty()) r.headers.add("content-type", std::move(content_type));
  return r;
}

void Response::set_cookie(const std::string& name, const std::string& value, const CookieOptions& o) {
  std::string c = name + "=" + value;
  // Tested for presence, not for zero: delete_cookie() needs "Max-Age=0" written. With default
  // options, name sid and value x give "sid=x; Path=/; SameSite=lax".
  if (o.max_age) c += "; Max-Age=" + std::to_string(*o.max_age);
  if (!o.expires.empty()) c += "; expires=" + o.expires;
  if (!o.path.empty()) c += "; Path=" + o.path;
  if (!o.domain.empty()) c += "; Domain=" + o.domain;
  if (o.secure) c += "; Secure";
  if (o.httponly) c += "; HttpOnly";
  if (!o.samesite.empty()) c += "; SameSite=" + o.samesite;
  headers.add("set-cookie", std::move(c));
}

// A browser matches a cookie by name, path and domain: pass those it was set with, or the expired
// copy sent here leaves it in place.
void Response::delete_cookie(const std::string& name, const std::string& path, const std::string& domain) {
  CookieOptions o;
  o.max_age = 0;
  o.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
  o.path = path;
  o.domain = domain;
  set_cookie(name, "\"\"", o);
}

nlohmann::ordered_json Response::json_body() const {
  // The kept content wins even if `body` was changed later.
  if (json_content) return *json_content;
  return vaxo_json::parse(body_view());
}

namespace {
class CollectingWriter : public ChunkWriter {
 public:
  explicit CollectingWriter(std::string& out) : out_(out) {}
  bool write(std::string_view chunk) override {
    out_.append(chunk);
    return true;
  }
  bool closed() const override { return false; }

 private:
  std::string& out_;
};
}  // namespace

Response& Response::collect() {
  if (kind != ResponseKind::Streaming) return *this;
  // If the producer throws, the response stays a streaming one with partial bytes in `body`;
  // clearing them first lets collect() run again.
  body.clear();
  if (producer) {
    CollectingWriter writer(body);
    producer(writer);
  }
  producer = nullptr;
  kind = ResponseKind::Plain;
  return *this;
}

Response error_response(int status, const std::string& detail) {
  return Response::json(nlohmann::ordered_json{{"detail", detail}}, status);
}

}  // namespace vaxo_web
