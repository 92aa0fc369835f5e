// Handing a request to the workers: the work state that the stop reads, the head check, the
// application on a worker (or inline) and a streaming answer's producer.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include "vaxo_web/session.h"

#include <spdlog/spdlog.h>

#include "vaxo_web/request_checks.h"

namespace vaxo_web {

bool Session::begin_work() {
  Work queued = Work::queued;
  if (!server_->stopping.load()) return work_.compare_exchange_strong(queued, Work::running);
  if (work_.compare_exchange_strong(queued, Work::refused))
    net::post(strand_, [self = shared_from_this()] { self->guarded("answering a request", [&] { self->refuse_at_stop(); }); });
  return false;
}

void Session::refuse_at_stop() {
  request_ = Request();
  route_ = RouteMatch();
  close_after_ = true;
  keep_alive_ = false;
  Response busy = error_response(503, "Service Unavailable");
  prepare_answer(busy);
  write_answer();
}

void Session::run_head_check() {
  bool queued = submit([](Session& self) {
    std::optional<Response> refusal = self.server_->app->check_head(self.request_);
    net::post(self.strand_, [self = self.shared_from_this(), refusal = std::move(refusal)]() mutable {
      self->guarded("reading a request", [&] { self->after_head_check(std::move(refusal)); });
    });
  });
  if (!queued) {
    spdlog::warn("worker queue full; answering 503");
    write_error(503, "Service Unavailable");
  }
}

void Session::after_head_check(std::optional<Response> refusal) {
  work_.store(Work::none);
  if (!stream_.socket().is_open()) return close();  // closed meanwhile
  if (refusal) {
    // The body stays unread: the connection ends after the answer.
    close_after_ = true;
    keep_alive_ = false;
    prepare_answer(*refusal);
    return write_answer();
  }
  if (server_->stopping.load()) return refuse_at_stop();  // the request would start after the stop
  checked_ = true;
  continue_request();
}

void Session::dispatch() {
  busy_ = true;
  server_->begin_request();
  if (server_->stopping.load()) return refuse_at_stop();  // read whole just as the stop began
  if (route_.answers_inline()) return answer_inline();
  std::string_view group = route_.worker_group();
  std::uint64_t client = 0, user = 0;
  if (!group.empty()) {
    if (route_.outside_group(request_)) {
      group = {};
    } else {
      client = detail::client_share_key(request_.headers, address_);
      user = detail::user_share_key(request_.headers);
    }
  }
  bool queued = submit([](Session& self) { self.run_application(); }, group, client, user);
  if (!queued) {
    spdlog::warn("worker queue full; answering 503");
    Response busy = error_response(503, "Service Unavailable");
    prepare_answer(busy);
    write_answer();
  }
}

void Session::answer_inline() {
  Request request = std::move(request_);
  route_ = RouteMatch();
  Response response = server_->app->handle(request);
  if (!response.is_streaming()) {
    prepare_answer(response);
    if (!write_now()) write_answer();
    return;
  }
  bool queued = server_->pool->try_submit(
      [self = shared_from_this(), request = std::move(request), response = std::move(response)]() mutable {
        self->deliver(request, std::move(response));
      });
  if (!queued) {
    Response busy = error_response(503, "Service Unavailable");
    prepare_answer(busy);
    write_answer();
  }
}

void Session::run_application() {
  Request request = std::move(request_);  // dropped (spooled files too) when the worker is done
  route_ = RouteMatch();
  Response response = server_->app->handle(request);
  if (!response.is_streaming()) {
    prepare_answer(response);
    if (!write_now()) net::post(strand_, [self = shared_from_this()] {
      self->guarded("writing an answer", [&] { self->write_answer(); });
    });
    return;
  }
  deliver(request, std::move(response));
}

void Session::deliver(Request& request, Response response) {
  auto channel = std::make_shared<StreamChannel>(server_->options.stream_buffer_bytes, server_->hard_stop);
  std::weak_ptr<Session> weak = weak_from_this();
  auto executor = strand_;
  // The reference is taken here, on the producer's thread, where this task still owns the
  // session: once the producer has finished nothing else may hold it while the I/O side waits
  // for the last chunk, so a weak reference taken later on the strand could find it gone.
  channel->wake = [weak, executor] {
    if (auto self = weak.lock())
      net::post(executor, [self = std::move(self)] { self->guarded("writing an answer", [&] { self->pump(); }); });
  };
  StreamProducer producer = std::move(response.producer);
  response.producer = nullptr;
  net::post(executor, [self = shared_from_this(), channel, response = std::move(response)]() mutable {
    self->guarded("writing an answer", [&] { self->start_stream(std::move(response), channel); });
  });
  try {
    if (producer) producer(*channel);
  } catch (const std::exception& e) {
    spdlog::error("stream producer for {} {} failed: {}", request.method, request.path, e.what());
    channel->close();  // the client sees a truncated body (no last chunk)
  } catch (...) {
    spdlog::error("stream producer for {} {} failed", request.method, request.path);
    channel->close();
  }
  if (channel->finish() && channel->wake) channel->wake();
}

}  // namespace vaxo_web
