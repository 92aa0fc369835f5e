// Reading a request's body: "Expect: 100-continue", the body under its limits (chunk lines,
// chunk extensions and trailers held to the framing limit; the rate of a body read before the
// caller's credentials are checked), multipart bodies parsed as they arrive, and the request
// made whole.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/session.h"

#include <algorithm>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "vaxo_web/request_checks.h"

namespace vaxo_web {

namespace {

// Takes a request from its parsed head to dispatch(). continue_request() settles the Expect
// header, read_body() picks the parser, and parse_body() then alternates with read_body_bytes():
// one consumes buffer_, the other refills it and calls back, until the parser is done and
// on_request() completes request_. Multipart bodies go through piece_parser_ and multipart_ in
// pieces, others gather in parser_. A path that fails answers or closes and must return at once,
// since the connection is then already on its way out.
bool is_multipart(std::string_view content_type) {
  return content_type.size() >= 19 && iequals(content_type.substr(0, 19), "multipart/form-data");
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

bool Session::body_arrived() {
  if (parser_->is_done()) return true;
  if (takes_files_ && is_multipart(parser_->get()[http::field::content_type])) return false;
  auto length = parser_->content_length();
  // A chunked body announces no length, so it counts as arrived only once the parser is done. With
  // a length of 500, 499 buffered bytes give false and 500 give true.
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
                           // The write phase has to end before read_body() may begin a body phase.
                           // A false result means the connection was picked for closing while the
                           // interim answer went out.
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
    // Beast can change a parser's body type only before any of the body has been parsed, so this
    // comes ahead of the first put(). The head moves along with it, which leaves parser_ of no
    // further use.
    piece_parser_.emplace(std::move(*parser_));
    parser_.reset();
    if (!piece_buffer_) piece_buffer_ = std::make_unique<std::array<char, 64 * 1024>>();
    piece_parser_->eager(true);
    // Beast keeps a reference to the callback, not a copy, so it must be a member that outlives
    // the parser.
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
    // With a framing limit of 8192 and 20000 bytes buffered, a chunked body is parsed 8192 bytes
    // at a time, while one with a length gets all 20000. check_chunk() relies on window_end_
    // matching exactly what put() is given.
    std::size_t window = parser.chunked() ? std::min(buffer_.size(), framing_limit()) : buffer_.size();
    window_end_ = static_cast<const char*>(data.data()) + window;
    if constexpr (std::is_same_v<Parser, PieceParser>) {
      // Set anew on each pass: the parser lowers size as it fills the buffer, and feed_multipart()
      // works out the piece from what is left.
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
      // A full piece buffer is no failure here: its contents have just been fed on, and the next
      // pass offers it empty again.
      if (ec == http::error::need_buffer) ec = {};
    }
    if (ec && ec != http::error::need_more) {
      multipart_.reset();
      return fail_read(ec);
    }
    // The parser wants more and took nothing. If it already had a full window, more bytes could
    // not help, as the window would not grow; otherwise the line is merely incomplete and reading
    // goes on.
    if (ec && used == 0) {
      // A chunk line or trailer section that does not end within the limit.
      if (parser.chunked() && window >= framing_limit()) {
        multipart_.reset();
        return write_error(400, "Bad Request");
      }
      return read_body_bytes();
    }
    // Without progress the loop would spin on the same bytes.
    if (!ec && used == 0) return read_body_bytes();
  }
  // The exchange clears the waiting mark and learns in one step whether the connection was chosen
  // for eviction, so no eviction can slip in between.
  if (body_evictable_ && waiting_.exchange(0) == kEvicted) return close();
  if (phase_ == Phase::body && !end_phase()) return close();  // closed at the cap meanwhile
  on_request();
}

bool Session::feed_multipart(PieceParser& parser) {
  // The parser leaves the unused room in size: 60000 left of 65536 means 5536 bytes were written.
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
      // waiting_ is expected to be 0 here. On success the body takes over the head's arrival
      // value, so the wait counts from then and not from the start of the body.
      if (!waiting_.compare_exchange_strong(busy, arrival_)) return close();  // evicted meanwhile
    }
    // Bytes parsed buy time. If the minimum rate were 1000 bytes a second, 5000 bytes would add 5
    // s to the header time-out, and the read time-out still caps the sum.
    auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_read_) / kMinProgressRate));
    deadline = std::min(deadline, body_start_ + server_->options.header_timeout + earned);
  } else {
    progress_.note(body_read_, ticks_now());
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
    // The extensions view points into the window being parsed, so the trailer section starts right
    // at its end. For "0;a=b", CRLF, "X: 1", CRLF, CRLF, the extensions count 4 bytes and the
    // trailer 10, its leading CRLF included, 14 in all.
    const char* from = extensions.data() + extensions.size();
    std::string_view rest(from, static_cast<std::size_t>(window_end_ - from));
    auto end = rest.find("\r\n\r\n");
    std::string_view trailer = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 4);
    framing_bytes_ += trailer.size();
    if (detail::has_obs_fold(trailer)) ec = http::error::bad_field;
  }
  // The sum runs over the whole body, so many small extensions reach the limit just as one large
  // one does.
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
    // An empty form means finish() threw; the answer is given only after both multipart parsers
    // are gone.
    if (!form) return write_error(400, "There was an error parsing the body");
    request_.set_form(std::move(*form));
  } else {
    request_.body = std::move(parser_->get().body());
    parser_.reset();
  }
  dispatch();
}

}  // namespace vaxo_web
