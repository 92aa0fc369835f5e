#pragma once
// The declared result record of a mail route: published as the data of the route's documented
// answer, never applied to what the handler answers.
#include "vaxo_model/model.h"

namespace vaxo_server_plugins::google_mail::routes {

template <class Record>
void declare_result(const vaxo_model::RouteHandlerPtr& handler) {
  handler->set_result(vaxo_model::ResultInfo{vaxo_model::ResultKind::Type, vaxo_model::type_of<Record>(), nullptr, nullptr});
}

}  // namespace vaxo_server_plugins::google_mail::routes
