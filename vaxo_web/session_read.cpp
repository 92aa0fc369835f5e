// Reading a request: its head under the header limit and the framing checks, the head check
// before its body, and the body under its limits (chunk lines, extensions and trailers held to
// the framing limit; the rate of a body read before the caller's credentials are checked).
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/session.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <spdlog/spdlog.h>

#include "vaxo_web/request_checks.h"

namespace vaxo_web {

namespace {

bool is_multipart(std::string_view content_type) {
  return content_type.size() >= 19 && iequals(content_type.substr(0, 19), "multipart/form-data");
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void Session::do_read() {
  if (server_->stopping.load()) return close();
  arm_read();
}

template <class Next>
void Session::read_some(Next next) {
  std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 4096, 65536);
  stream_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t n) mutable {
                            self->guarded("reading a request", [&] {
                              self->buffer_.commit(n);
                              next(*self, ec);
                            });
                          });
}

void Session::arm_read() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_->options.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(server_->options.max_body_bytes);
  request_ = Request();
  header_bytes_ = 0;
  work_.store(Work::none);
  checked_ = false;
  at_line_start_ = false;
  if (buffer_.size() != 0) {  // a pipelined request is already here
    stream_.expires_after(server_->options.header_timeout);
    waiting_.store(waiting_since_now(kHeaderArriving));
    return parse_header();
  }
  // Idle until the first byte, then the header's time; while either lasts this connection
  // may be closed to make room.
  stream_.expires_after(server_->options.idle_timeout);
  waiting_.store(waiting_since_now(0));
  read_some([](Session& self, beast::error_code ec) { self.on_first_bytes(ec); });
}

void Session::on_first_bytes(beast::error_code ec) {
  std::int64_t idle = waiting_.load();
  if (ec || idle == kEvicted || !waiting_.compare_exchange_strong(idle, waiting_since_now(kHeaderArriving)))
    return close();
  stream_.expires_after(server_->options.header_timeout);
  parse_header();
}

void Session::parse_header() {
  beast::error_code ec;
  auto data = buffer_.data();
  std::size_t used = 0;
  try {
    used = parser_->put(data, ec);
  } catch (const std::length_error&) {  // a field longer than a parser can hold
    waiting_.store(0);
    return write_error(431, "Request Header Fields Too Large");
  } catch (const std::exception&) {
    waiting_.store(0);
    return write_error(400, "Bad Request");
  }
  // The parser takes the request line, then the header fields once all have arrived. A field
  // value folded onto the next line: a proxy may read the head differently.
  std::string_view taken(static_cast<const char*>(data.data()), used);
  bool folded = !taken.empty() && ((at_line_start_ && (taken.front() == ' ' || taken.front() == '\t')) ||
                                   detail::has_obs_fold(taken));
  if (!taken.empty()) at_line_start_ = taken.back() == '\n';
  buffer_.consume(used);
  if (folded) {
    waiting_.store(0);
    return write_error(400, "Bad Request");
  }
  // The limit holds for the whole block, however it arrives: the parser's own limit holds for
  // what it is given at once, and it takes a block that comes in pieces a line at a time.
  // What it has not taken while it needs more is all header.
  header_bytes_ += used;
  if (header_bytes_ > server_->options.max_header_bytes ||
      (ec == http::error::need_more && header_bytes_ + buffer_.size() > server_->options.max_header_bytes)) {
    waiting_.store(0);
    return write_error(431, "Request Header Fields Too Large");
  }
  if (ec == http::error::need_more) {
    return read_some([](Session& self, beast::error_code read_ec) {
      if (read_ec || self.waiting_.load() == kEvicted) return self.close();  // end, time-out, reset, evicted
      self.parse_header();
    });
  }
  on_header(ec);
}

void Session::fail_read(beast::error_code ec) {
  if (ec == http::error::header_limit) return write_error(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) return write_error(413, "Request Entity Too Large");
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return write_error(400, "Bad Request");
  close();  // end of stream, time-out, reset, stop
}

void Session::on_header(beast::error_code ec) {
  arrival_ = waiting_.exchange(0);
  if (arrival_ == kEvicted) return close();  // chosen to make room meanwhile
  if (ec) return fail_read(ec);
  auto& msg = parser_->get();
  keep_alive_ = msg.keep_alive();
  version_ = msg.version();
  head_ = msg.method() == http::verb::head;
  if (int status = detail::framing_error(msg, version_))
    return write_error(status, status == 501 ? "Not Implemented" : "Bad Request");

  request_.method.assign(msg.method_string());
  request_.set_target(std::string(msg.target()));
  request_.headers.reserve(16);
  for (const auto& field : msg) request_.headers.add(std::string(field.name_string()), std::string(field.value()));
  // Two keys: the checks and the worker share could each take another one.
  if (detail::conflicting_api_keys(request_.headers)) return write_error(400, "More than one X-Api-Key value");
  request_.client = client_;
  request_.trust_proxy = server_->options.trust_proxy;

  route_ = server_->app->match(request_.method, request_.raw_path);
  takes_files_ = route_.takes_files();
  request_.form_options = takes_files_ ? &server_->options.form : &server_->in_memory_form;
  if (!route_) {
    // Nothing will read the body: the answer (404, 405) goes without it, and the connection
    // ends after it unless the body is already here.
    if (!body_arrived()) {
      close_after_ = true;
      keep_alive_ = false;
      return on_request();
    }
  } else if (std::size_t limit = route_.max_body_bytes(); limit && limit < server_->options.max_body_bytes) {
    auto length = parser_->content_length();
    if (length && *length > limit) return write_error(413, "Request Entity Too Large");
    if (!length && !parser_->is_done()) parser_->body_limit(limit);  // chunked: counted as it arrives
  }
  if (route_.has_head_check() && !body_arrived()) return run_head_check();
  continue_request();
}

bool Session::body_arrived() {
  if (parser_->is_done()) return true;
  if (takes_files_ && is_multipart(parser_->get()[http::field::content_type])) return false;
  auto length = parser_->content_length();
  return length && buffer_.size() >= *length;
}

void Session::continue_request() {
  auto expect = parser_->get()[http::field::expect];
  if (!expect.empty()) {
    if (!iequals(expect, "100-continue")) return write_error(417, "Expectation Failed");
    // HTTP/1.0 has no interim answers: the expectation is ignored there.
    if (version_ >= 11 && !parser_->is_done()) {
      begin_write();
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                         self->guarded("writing an answer", [&] {
                           self->end_write(n);
                           if (ec || !self->end_phase()) return self->close();
                           self->read_body();
                         });
                       });
      return;
    }
  }
  read_body();
}

void Session::read_body() {
  if (parser_->is_done()) return on_request();
  body_start_ = std::chrono::steady_clock::now();
  body_read_ = 0;
  framing_bytes_ = 0;
  unchecked_body_ = !checked_;
  body_evictable_ = false;
  if (!unchecked_body_) begin_phase(Phase::body);
  auto content_type = parser_->get()[http::field::content_type];
  if (takes_files_ && is_multipart(content_type)) {
    // Parsed while it arrives, so large files go to disk piece by piece.
    try {
      multipart_ = std::make_unique<MultipartParser>(multipart_boundary(content_type), server_->options.form);
    } catch (const FormParseError&) {
      return write_error(400, "There was an error parsing the body");
    }
    piece_parser_.emplace(std::move(*parser_));
    parser_.reset();
    if (!piece_buffer_) piece_buffer_ = std::make_unique<std::array<char, 64 * 1024>>();
    piece_parser_->eager(true);
    piece_parser_->on_chunk_header(chunk_check_);
    return parse_body(*piece_parser_);
  }
  parser_->eager(true);
  parser_->on_chunk_header(chunk_check_);
  parse_body(*parser_);
}

template <class Parser>
void Session::parse_body(Parser& parser) {
  while (!parser.is_done()) {
    if (buffer_.size() == 0) return read_body_bytes();
    auto data = buffer_.data();
    std::size_t window = parser.chunked() ? std::min(buffer_.size(), framing_limit()) : buffer_.size();
    window_end_ = static_cast<const char*>(data.data()) + window;
    if constexpr (std::is_same_v<Parser, PieceParser>) {
      parser.get().body().data = piece_buffer_->data();
      parser.get().body().size = piece_buffer_->size();
    }
    beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(net::buffer(data.data(), window), ec);
    } catch (const std::exception&) {  // a trailer field longer than a parser can hold
      multipart_.reset();
      return write_error(400, "Bad Request");
    }
    buffer_.consume(used);
    body_read_ += used;
    if constexpr (std::is_same_v<Parser, PieceParser>) {
      if (!feed_multipart(parser)) return;
      if (ec == http::error::need_buffer) ec = {};
    }
    if (ec && ec != http::error::need_more) {
      multipart_.reset();
      return fail_read(ec);
    }
    if (ec && used == 0) {
      // A chunk line or trailer section that does not end within the limit.
      if (parser.chunked() && window >= framing_limit()) {
        multipart_.reset();
        return write_error(400, "Bad Request");
      }
      return read_body_bytes();
    }
    if (!ec && used == 0) return read_body_bytes();
  }
  if (body_evictable_ && waiting_.exchange(0) == kEvicted) return close();
  if (phase_ == Phase::body && !end_phase()) return close();  // closed at the cap meanwhile
  on_request();
}

bool Session::feed_multipart(PieceParser& parser) {
  std::size_t got = piece_buffer_->size() - parser.get().body().size;
  if (got == 0) return true;
  try {
    multipart_->feed(std::string_view(piece_buffer_->data(), got));
  } catch (const FormParseError&) {
    multipart_.reset();
    write_error(400, "There was an error parsing the body");
    return false;
  } catch (const std::exception& e) {
    spdlog::error("upload failed: {}", e.what());
    multipart_.reset();
    write_error(500, "Internal Server Error");
    return false;
  }
  return true;
}

void Session::read_body_bytes() {
  auto deadline = body_start_ + server_->options.read_timeout;
  if (unchecked_body_) {
    if (!body_evictable_) {
      body_evictable_ = true;
      std::int64_t busy = 0;
      if (!waiting_.compare_exchange_strong(busy, arrival_)) return close();  // evicted meanwhile
    }
    auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_read_) / kMinProgressRate));
    deadline = std::min(deadline, body_start_ + server_->options.header_timeout + earned);
  } else {
    progress_bytes_.store(body_read_);
  }
  stream_.expires_at(deadline);
  read_some([](Session& self, beast::error_code ec) {
    if (self.body_evictable_ && self.waiting_.load() == kEvicted) return self.close();
    if (self.progress_since_.load() == kEvicted) return self.close();
    if (ec) return self.close();  // end of stream, time-out, reset, stop
    if (self.piece_parser_) return self.parse_body(*self.piece_parser_);
    self.parse_body(*self.parser_);
  });
}

void Session::check_chunk(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
  framing_bytes_ += extensions.size();
  if (size == 0) {
    const char* from = extensions.data() + extensions.size();
    std::string_view rest(from, static_cast<std::size_t>(window_end_ - from));
    auto end = rest.find("\r\n\r\n");
    std::string_view trailer = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 4);
    framing_bytes_ += trailer.size();
    if (detail::has_obs_fold(trailer)) ec = http::error::bad_field;
  }
  if (framing_bytes_ > framing_limit()) ec = http::error::bad_chunk_extension;
}

void Session::on_request() {
  stream_.expires_never();  // no timer while the application works
  if (piece_parser_) {
    piece_parser_.reset();
    std::optional<FormData> form;
    try {
      form = multipart_->finish();
    } catch (const FormParseError&) {
    }
    multipart_.reset();
    if (!form) return write_error(400, "There was an error parsing the body");
    request_.set_form(std::move(*form));
  } else {
    request_.body = std::move(parser_->get().body());
    parser_.reset();
  }
  dispatch();
}

}  // namespace vaxo_web
