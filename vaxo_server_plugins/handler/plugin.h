#pragma once
// The plug-in base that the host calls. The host makes the plug-in with its services (and a
// new route table from the handler's injections), then calls setup(), which registers the
// routes; a constructor cannot reach a subclass's overrides, so registration is not done there.
#include <memory>
#include <string>

#include "vaxo_server_plugins/handler/router.h"

namespace vaxo_server_plugins::handler {

class Plugin {
 public:
  explicit Plugin(std::shared_ptr<Router> router_ = std::make_shared<Router>()) : router(std::move(router_)) {}
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The plug-in name ("sql", "github", ...): part of every route's URL and of its tool names.
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  virtual std::string description() const = 0;

  // Registers the plug-in's routes on `router`.
  virtual void setup() {}

  // The route table; may be null for a plug-in without routes.
  std::shared_ptr<Router> router;
};

}  // namespace vaxo_server_plugins::handler
