// Reading a request's head: the header limit on the whole block, the framing checks, the route,
// one value for each one-value field, and whether the route's head check runs before the body
// (see session_body.cpp for the body).
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/session.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <spdlog/spdlog.h>

#include "vaxo_web/request_checks.h"

namespace vaxo_web {

void Session::do_read() {
  if (server_->stopping.load()) return close();
  arm_read();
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
  request_.client = client_;
  request_.trust_proxy = server_->options.trust_proxy;

  route_ = server_->app->match(request_.method, request_.raw_path);
  // Two credentials (or two of any one-value field): the checks, the worker shares and the
  // route's code could each take another one.
  if (auto refusal = detail::two_values_refusal(request_.headers, route_)) return write_refusal(std::move(*refusal));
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

}  // namespace vaxo_web
