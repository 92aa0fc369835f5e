// Writing an answer: its head and body (at once from the worker, else on the strand under the
// held answers' budget), streamed answers, protocol errors and the lingering close.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/session.h"

#include <charconv>

#include <spdlog/spdlog.h>

namespace vaxo_web {

namespace {

// Appends the head of `response` (status line, headers, framing) to `out`.
void write_head(std::string& out, const Response& response, unsigned version, bool keep, std::size_t length) {
  // Beast's version number: 10 stands for HTTP/1.0, 11 for HTTP/1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, response.status).ptr;
  out.append(digits, end);
  out += ' ';
  out += status_reason(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers.items()) {
    // The framing fields are written below from the real length and the keep decision, so a
    // handler's own values are dropped; otherwise the client could see two that disagree.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A 1xx, 204 or 304 answer has no body, so it gets no Content-Length here.
  if (response.status >= 200 && response.status != 204 && response.status != 304) {
    out += "Content-Length: ";
    char length_digits[24];
    auto length_end = std::to_chars(length_digits, length_digits + sizeof length_digits, length).ptr;
    out.append(length_digits, length_end);
    out += "\r\n";
  }
  // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so the header is sent only
  // where the decision differs from that default.
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// The value of a Content-Length a handler set: decimal digits only, else none.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  std::uint64_t n = 0;
  if (value.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be used up: "12" gives 12, while "12x" stops early, and "-5" or a number
  // over 64 bits sets ec.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

// Fills the out_ fields that write_now() and write_answer() send from. The head is written before
// the body is moved out, since it needs the body's size; for HEAD that size is still announced
// although no body is kept.
void Session::prepare_answer(Response& response) {
  out_keep_ = keep_alive_ && !close_after_ && !server_->stopping.load();
  out_head_.clear();
  write_head(out_head_, response, version_, out_keep_, response.body_view().size());
  out_shared_.reset();
  if (head_) {
    out_body_.clear();
  } else {
    out_body_ = std::move(response.body);
    out_shared_ = std::move(response.shared_body);  // sent from where it is kept
  }
}

// Tries to send the prepared answer with one non-blocking write. True means the socket took all of
// it and the next read is under way or posted; false leaves the out_ fields in place, so
// write_answer() can go on from out_written_.
bool Session::write_now() {
  // An answer that ends the connection needs the close in after_answer(), which only
  // write_answer() leads to.
  if (!out_keep_ || server_->stopping.load()) return false;
  std::lock_guard lock(io_mutex_);
  auto& socket = stream_.socket();
  if (!socket.is_open()) return false;
  std::array<net::const_buffer, 2> buffers{net::buffer(out_head_), net::buffer(out_bytes())};
  beast::error_code ec;
  std::size_t n = socket.write_some(buffers, ec);  // the socket is non-blocking
  if (ec || n < out_head_.size() + out_bytes().size()) {
    // On an error, such as a full socket buffer, nothing was sent and the answer starts from its
    // first byte; after a short write the n bytes sent are skipped later.
    out_written_ = ec ? 0 : n;
    return false;
  }
  out_body_ = std::string();
  out_shared_.reset();
  // The request is counted out before the next read starts, so one connection never has two
  // requests open in this count.
  busy_ = false;
  server_->end_request();
  // A pipelined request already read is parsed on the strand (as is a close when stopping).
  if (buffer_.size() != 0 || server_->stopping.load()) {
    net::post(strand_, [self = shared_from_this()] { self->guarded("reading a request", [&] { self->do_read(); }); });
    return true;
  }
  arm_read();
  return true;
}

void Session::write_answer() {
  std::size_t skip = out_written_;
  // The bytes already sent are taken off the head first, then off the body: with a head of 120
  // bytes and 300 sent, skip_head is 120 and the body starts at byte 180.
  std::size_t skip_head = std::min(skip, out_head_.size());
  std::array<net::const_buffer, 2> buffers{net::buffer(out_head_) + skip_head,
                                           net::buffer(out_bytes()) + (skip - skip_head)};
  begin_write();
  // Only a body owned by this answer counts as held, not a shared one. holding_ keeps the repeated
  // calls for the rest from counting it twice.
  if (!holding_ && !out_body_.empty()) {
    holding_ = true;
    server_->hold_answer(*this, out_body_.size());
  }
  stream_.async_write_some(buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->guarded("writing an answer", [&] {
      self->end_write(n);
      self->out_written_ += n;
      if (!ec && self->out_written_ < self->out_head_.size() + self->out_bytes().size()) return self->write_answer();
      self->out_written_ = 0;
      self->out_body_ = std::string();
      self->out_shared_.reset();
      if (self->holding_) {
        self->holding_ = false;
        self->server_->release_answer(*self);
      }
      self->after_answer(ec, self->out_keep_);
    });
  });
}

template <class Buffers, class Done>
void Session::write_with_progress(Buffers buffers, Done done) {
  // Shared ownership keeps the position in the buffers at one address across the partial writes;
  // the bytes themselves must stay put until done runs.
  auto rest = std::make_shared<beast::buffers_suffix<Buffers>>(std::move(buffers));
  write_rest(std::move(rest), std::move(done));
}

template <class Rest, class Done>
void Session::write_rest(std::shared_ptr<Rest> rest, Done done) {
  // Each partial write is a begin_write() and end_write() pair of its own, so progress is noted
  // piece by piece and not just at the end.
  begin_write();
  stream_.async_write_some(*rest, [self = shared_from_this(), rest, done = std::move(done)](beast::error_code ec,
                                                                                           std::size_t n) mutable {
    self->guarded("writing an answer", [&] {
      self->end_write(n);
      if (!ec) {
        rest->consume(n);
        if (beast::buffer_bytes(*rest) != 0) return self->write_rest(std::move(rest), std::move(done));
      }
      done(ec);
    });
  });
}

void Session::after_answer(beast::error_code ec, bool keep) {
  // A refusal can be written with no request counted, so only a set busy_ is given back, and only
  // once.
  if (busy_) {
    busy_ = false;
    server_->end_request();
  }
  bool evicted = phase_ != Phase::none && !end_phase();
  if (ec || evicted) return close();
  if (!keep) return lingering_close();
  do_read();
}

void Session::write_error(int status, const std::string& detail) { write_refusal(error_response(status, detail)); }

void Session::write_refusal(Response response) {
  close_after_ = true;
  keep_alive_ = false;
  // A head refused before on_header() stored its version leaves 0 here; the answer then goes out
  // as HTTP/1.1.
  if (version_ == 0) version_ = 11;
  prepare_answer(response);
  write_answer();
}

void Session::start_stream(Response response, std::shared_ptr<StreamChannel> channel) {
  channel_ = std::move(channel);
  // The serializer refers to the header, so the handler below holds both until the write ends.
  auto header = std::make_shared<http::response<http::empty_body>>();
  header->version(version_);
  header->result(static_cast<unsigned>(response.status));
  // A producer that knows its size names it in Content-Length: the body then goes unchunked
  // and must be exactly that long (see pump()).
  stream_length_ = std::nullopt;
  stream_sent_ = 0;
  for (auto& [name, value] : response.headers.items()) {
    if (iequals(name, "content-length")) {
      // A value that doesn't parse leaves stream_length_ empty, and the body is sent as if no
      // length had been given.
      stream_length_ = parse_content_length(value);
      continue;
    }
    if (iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    header->insert(name, value);
  }
  // An HTTP/1.0 stream always ends its connection, which is how the client finds the end of a body
  // without a length.
  stream_keep_ = keep_alive_ && !server_->stopping.load() && version_ >= 11;
  header->keep_alive(stream_keep_);
  if (stream_length_) {
    header->content_length(*stream_length_);
  } else if (version_ >= 11 && !head_) {
    header->chunked(true);
  }
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
  begin_write();
  http::async_write_header(stream_, *serializer, [self = shared_from_this(), header, serializer](beast::error_code ec, std::size_t n) {
    self->guarded("writing an answer", [&] {
      self->end_write(n);
      if (ec) return self->stream_failed();
      if (self->head_) {
        self->channel_->close();
        self->channel_.reset();
        return self->after_answer(ec, false);
      }
      self->pump();
    });
  });
}

void Session::pump() {
  // Both the producer's wake and a finished write come here. chunk_ must not change while it is
  // being sent, so one write runs at a time.
  if (!channel_ || writing_chunk_) return;
  bool done = false;
  if (channel_->take(chunk_, done)) {
    // stream_sent_ never passes the length, so the subtraction can't wrap: with 10 announced and 8
    // sent, a chunk of 3 exceeds the 2 left and fails.
    if (stream_length_ && chunk_.size() > *stream_length_ - stream_sent_) return stream_failed();  // too long
    stream_sent_ += chunk_.size();
    writing_chunk_ = true;
    auto on_written = [self = shared_from_this()](beast::error_code ec) {
      self->writing_chunk_ = false;
      if (ec) return self->stream_failed();
      self->pump();
    };
    if (version_ >= 11 && !stream_length_)
      write_with_progress(http::make_chunk(net::buffer(chunk_)), std::move(on_written));
    else
      write_with_progress(net::const_buffer(net::buffer(chunk_)), std::move(on_written));
    return;
  }
  if (!done) {
    // take() noted that we wait: the producer's next write or finish wakes us. Its pace is not
    // the reader's: the answer's progress is measured again from the next chunk.
    if (phase_ == Phase::write && !end_phase()) return stream_failed();
    return;
  }
  if (channel_->closed()) return stream_failed();  // the producer failed: no last chunk
  if (stream_length_) {
    // The whole announced body, or a cut connection: the client must not take a short body.
    if (stream_sent_ != *stream_length_) return stream_failed();
    channel_.reset();
    return after_answer({}, stream_keep_);
  }
  // With channel_ empty, a late wake returns at the top of pump().
  auto channel = std::move(channel_);
  if (version_ < 11) return after_answer({}, false);
  writing_chunk_ = true;
  begin_write();
  net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->guarded("writing an answer", [&] {
      self->end_write(n);
      self->writing_chunk_ = false;
      self->after_answer(ec, self->stream_keep_);
    });
  });
}

// Closing the channel makes a producer blocked in write() return false. The connection is cut with
// no last chunk, so the client can tell that the body is incomplete.
void Session::stream_failed() {
  if (channel_) channel_->close();
  channel_.reset();
  if (busy_) {
    busy_ = false;
    server_->end_request();
  }
  close();
}

void Session::lingering_close() {
  beast::error_code ec;
  // Only the sending side ends here. Closing with unread input could make TCP reset the connection
  // and lose the answer before the client has read it.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  drained_ = 0;
  drain();
}

void Session::drain() {
  // The time starts again with each read, so a client that keeps sending is stopped by the limit
  // of 1 MiB below instead.
  stream_.expires_after(500ms);
  if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 8192>>();
  stream_.async_read_some(net::buffer(*drain_buffer_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->guarded("closing a connection", [&] {
      self->drained_ += n;
      if (ec || self->drained_ > (1u << 20)) return self->close();
      self->drain();
    });
  });
}

}  // namespace vaxo_web
