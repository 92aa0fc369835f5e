#pragma once
// Route-handler descriptors: name, docstring, ordered parameters, result type, the markers
// `__public__` / `__exclude_from_mcp__`, and a call by named arguments. See model.h.
#include "vaxo_model/record.h"

#include <atomic>
#include <map>
#include <memory>
#include <tuple>
#include <typeindex>

namespace vaxo_model {

// Where a parameter declared with a marker comes from: the query string or the URL path. A
// marked parameter tells the route catalogue its location, bounds, allowed values and
// description; an unmarked one is described by its name, type and default alone.
enum class ParamMarker { none, query, path };

// Parameter declaration for `route(...)`: a name, optionally a default (JSON) and constraints,
// and optionally a marker (`query(name, default)`, `path(name)`).
struct ParamSpec {
  std::string name;
  std::optional<Json> default_value;
  Constraints constraints;
  std::string description;
  ParamMarker marker = ParamMarker::none;
  // The values a marked parameter allows, as the catalogue lists them ("enum").
  std::optional<std::vector<Json>> enum_values;
  ParamSpec(const char* n) : name(n) {}
  ParamSpec(std::string n) : name(std::move(n)) {}
  ParamSpec(std::string n, Json def) : name(std::move(n)), default_value(std::move(def)) {}
  // A query-string parameter with its default.
  static ParamSpec query(std::string n, Json def) {
    ParamSpec param(std::move(n), std::move(def));
    param.marker = ParamMarker::query;
    return param;
  }
  // A parameter taken from the route's path ("{name}"); it is always required.
  static ParamSpec path(std::string n) {
    ParamSpec param(std::move(n));
    param.marker = ParamMarker::path;
    return param;
  }
};

// A declared parameter, as the HTTP binding, the route catalogue and the MCP layer see it.
struct ParamInfo {
  std::string name;
  TypePtr type;  // Kind::Opaque for C++ types the facility does not know (headers, request state)
  bool required = true;
  Json default_value;  // when !required
  Constraints constraints;
  std::string description;
  ParamMarker marker = ParamMarker::none;
  std::optional<std::vector<Json>> enum_values;
};

enum class ResultKind {
  Any,   // no declared result type (handler returns Json or HandlerResult)
  None,  // returns nothing
  Pair,  // (data, meta)
  Type,  // one declared type
};

struct ResultInfo {
  ResultKind kind = ResultKind::Any;
  TypePtr type;  // ResultKind::Type
  TypePtr data;  // ResultKind::Pair
  TypePtr meta;  // ResultKind::Pair
};

// Pre-built argument objects by parameter name: T, std::shared_ptr<T>, or a RecordValue.
using ObjectTable = std::map<std::string, std::any, std::less<>>;

// What a handler call gave.
class HandlerResult {
 public:
  enum class Kind {
    Nothing,  // no value
    Value,    // `value` (records dumped through their hook); `object` also holds a record/typed value
    Pair,     // (data, meta): `value` and `meta`; `object` holds the first element when it is no JSON-able type
    Object,   // a C++ object the facility does not know (redirect, streaming response...)
  };
  Kind kind = Kind::Nothing;
  Json value;
  Json meta;
  std::type_index type = typeid(void);  // C++ type of the result (of the first element for pairs)

  template <class T>
  const T* get() const {
    return object_ && type == std::type_index(typeid(T)) ? static_cast<const T*>(object_.get()) : nullptr;
  }
  template <class T>
  bool is() const {
    return type == std::type_index(typeid(T));
  }
  bool has_object() const { return object_ != nullptr; }

  static HandlerResult nothing() { return {}; }
  static HandlerResult json(Json v) {
    HandlerResult r;
    r.kind = Kind::Value;
    r.value = std::move(v);
    r.type = typeid(Json);
    return r;
  }
  static HandlerResult pair(Json data, Json meta) {
    HandlerResult r;
    r.kind = Kind::Pair;
    r.value = std::move(data);
    r.meta = std::move(meta);
    return r;
  }
  template <class T>
  static HandlerResult object(T v) {
    HandlerResult r;
    r.kind = Kind::Object;
    r.set_object(std::move(v));
    return r;
  }
  template <class T>
  void set_object(T v) {
    object_ = std::make_shared<T>(std::move(v));
    type = typeid(T);
  }

 private:
  std::shared_ptr<void> object_;
};

class RouteHandler;
using RouteHandlerPtr = std::shared_ptr<RouteHandler>;

class RouteHandler {
 public:
  // `args`: the JSON arguments by name; `objects`: pre-built ones by name.
  using Invoker = std::function<HandlerResult(const Json& args, ObjectTable& objects)>;

  RouteHandler(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }  // may be empty
  const std::vector<ParamInfo>& parameters() const { return params_; }
  const ParamInfo* parameter(std::string_view name) const;
  const ResultInfo& result() const { return result_; }

  // Markers; shared by everyone holding the handler.
  std::atomic<bool> is_public{false};
  std::atomic<bool> exclude_from_mcp{false};
  // The answer is the same for every call: it depends neither on the arguments nor on any
  // state that changes. The HTTP answer wrapper builds it once and keeps it.
  std::atomic<bool> constant_answer{false};
  // Light work of the host's own (a quick look-up in the store): the route's requests never
  // wait behind the slow calls of its plug-in, the caller's own included.
  std::atomic<bool> host_work{false};

  // Handlers made at run time: parameters, result and the call are set after creation.
  // A run-time invoker receives the arguments validated against the parameters (a JSON
  // object by name, defaults filled in); pre-built objects stay in `objects`.
  void set_parameters(std::vector<ParamInfo> params) { params_ = std::move(params); }
  void set_result(ResultInfo result) { result_ = std::move(result); }
  void set_invoker(Invoker invoker, bool validates_arguments = false) {
    invoker_ = std::move(invoker);
    validates_ = validates_arguments;
  }

  // Throws ValidationError when arguments are missing or invalid; handler errors pass through.
  HandlerResult call(const Json& args, ObjectTable& objects) const;
  HandlerResult call(const Json& args) const {
    ObjectTable none;
    return call(args, none);
  }

 private:
  std::string name_;
  std::string description_;
  std::vector<ParamInfo> params_;
  ResultInfo result_;
  Invoker invoker_;
  bool validates_ = false;
};

inline RouteHandlerPtr public_(RouteHandlerPtr h) {
  h->is_public = true;
  return h;
}
inline RouteHandlerPtr exclude_from_mcp(RouteHandlerPtr h) {
  h->exclude_from_mcp = true;
  return h;
}
inline RouteHandlerPtr constant_answer(RouteHandlerPtr h) {
  h->constant_answer = true;
  return h;
}
inline RouteHandlerPtr host_work(RouteHandlerPtr h) {
  h->host_work = true;
  return h;
}

// ---------------------------------------------------------------------------------------
namespace detail {

template <class F>
struct callable_traits;
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const noexcept> : callable_traits<R (*)(A...)> {};

template <class F>
struct fn_traits : callable_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> : callable_traits<R (*)(A...)> {};

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class A>
struct ArgSlot {
  std::optional<A> owned;
  A* ptr = nullptr;
  A& get() { return ptr ? *ptr : *owned; }
};

template <class A>
void fill_slot(ArgSlot<A>& slot, const ParamSpec& param, const Json& args, ObjectTable& objects,
               ErrorList& errors) {
  if (auto it = objects.find(param.name); it != objects.end()) {
    std::any& a = it->second;
    if (auto* p = std::any_cast<A>(&a)) {
      slot.ptr = p;
      return;
    }
    if (auto* p = std::any_cast<std::shared_ptr<A>>(&a)) {
      slot.ptr = p->get();
      return;
    }
    if (auto* p = std::any_cast<std::shared_ptr<const A>>(&a)) {
      slot.ptr = const_cast<A*>(p->get());
      return;
    }
    if (auto* p = std::any_cast<RecordValue>(&a)) {
      if (auto* q = p->get_mut<A>()) {
        slot.ptr = q;
        return;
      }
    }
    errors.add(ErrorDetail{Json::array({param.name}), "Input should be an instance of " + type_of<A>()->text(),
                                 "is_instance_of"});
    return;
  }
  if constexpr (Codec<A>::supported) {
    const Json* in = nullptr;
    if (args.is_object()) {
      auto it = args.find(param.name);
      if (it != args.end()) in = &*it;
    }
    if (!in && param.default_value) in = &*param.default_value;
    if (in) {
      ParseContext ctx(errors, Json::array({param.name}));
      slot.owned.emplace();
      std::size_t before = errors.size();
      if (Codec<A>::parse(*in, *slot.owned, ctx) && errors.size() == before && !param.constraints.empty())
        apply_constraints(*slot.owned, param.constraints, ctx);
      return;
    }
    if constexpr (is_optional<A>::value) {
      slot.owned.emplace();
      return;
    }
  }
  errors.add(ErrorDetail{Json::array({param.name}), "Field required", "missing"});
}

template <class T>
void to_json_or_object(T&& v, HandlerResult& r) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Json>) {
    r.value = std::forward<T>(v);
    r.type = typeid(Json);
  } else if constexpr (Codec<D>::supported) {
    Codec<D>::dump(v, r.value, DumpOptions{});
    r.set_object(D(std::forward<T>(v)));
  } else {
    r.set_object(D(std::forward<T>(v)));
  }
}

template <class R>
HandlerResult wrap_result(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, HandlerResult>) {
    return std::forward<R>(r);
  } else if constexpr (is_pair<D>::value) {
    HandlerResult out;
    out.kind = HandlerResult::Kind::Pair;
    to_json_or_object(std::move(r.first), out);
    static_assert(Codec<std::decay_t<decltype(r.second)>>::supported, "the meta of a (data, meta) pair must be a known type");
    Codec<std::decay_t<decltype(r.second)>>::dump(r.second, out.meta, DumpOptions{});
    return out;
  } else if constexpr (std::is_same_v<D, Json> || Codec<D>::supported) {
    HandlerResult out;
    out.kind = HandlerResult::Kind::Value;
    to_json_or_object(std::forward<R>(r), out);
    return out;
  } else {
    return HandlerResult::object(D(std::forward<R>(r)));
  }
}

template <class R>
ResultInfo result_info() {
  using D = std::decay_t<R>;
  ResultInfo info;
  if constexpr (std::is_void_v<R>) {
    info.kind = ResultKind::None;
  } else if constexpr (std::is_same_v<D, Json> || std::is_same_v<D, HandlerResult>) {
    info.kind = ResultKind::Any;
  } else if constexpr (is_pair<D>::value) {
    info.kind = ResultKind::Pair;
    info.data = type_of<std::decay_t<typename D::first_type>>();
    info.meta = type_of<std::decay_t<typename D::second_type>>();
  } else {
    info.kind = ResultKind::Type;
    info.type = type_of<D>();
  }
  return info;
}

template <class A>
ParamInfo param_info(const ParamSpec& param) {
  ParamInfo p;
  p.name = param.name;
  p.type = type_of<A>();
  p.constraints = param.constraints;
  p.description = param.description;
  p.marker = param.marker;
  p.enum_values = param.enum_values;
  if (param.default_value) {
    p.required = false;
    p.default_value = *param.default_value;
  } else if constexpr (is_optional<A>::value) {
    p.required = false;
    p.default_value = nullptr;
  }
  return p;
}

}  // namespace detail

// Declares a route handler from a callable with typed parameters:
//   route("get_thread", kDoc, {"request", "http_headers"},
//         [this](const GetThreadRequest& request, const ExposedDefaultHeaders& http_headers) {...});
template <class F>
RouteHandlerPtr route(std::string name, std::string description, std::vector<ParamSpec> params, F f) {
  using Traits = detail::fn_traits<F>;
  using Args = typename Traits::args;
  using R = typename Traits::result;
  constexpr std::size_t N = std::tuple_size_v<Args>;
  if (params.size() != N)
    throw std::logic_error("route " + name + ": " + std::to_string(params.size()) + " parameter names for " +
                           std::to_string(N) + " parameters");
  auto handler = std::make_shared<RouteHandler>(std::move(name), std::move(description));
  std::vector<ParamInfo> infos;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (infos.push_back(detail::param_info<std::decay_t<std::tuple_element_t<I, Args>>>(params[I])), ...);
  }(std::make_index_sequence<N>{});
  handler->set_parameters(std::move(infos));
  handler->set_result(detail::result_info<R>());
  handler->set_invoker(
      [f = std::move(f), params = std::move(params)](const Json& args, ObjectTable& objects) mutable -> HandlerResult {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> HandlerResult {
          std::tuple<detail::ArgSlot<std::decay_t<std::tuple_element_t<I, Args>>>...> slots;
          ErrorList errors;
          (detail::fill_slot(std::get<I>(slots), params[I], args, objects, errors), ...);
          if (!errors.empty()) throw ValidationError(std::move(errors));
          if constexpr (std::is_void_v<R>) {
            f(std::get<I>(slots).get()...);
            return HandlerResult::nothing();
          } else {
            return detail::wrap_result(f(std::get<I>(slots).get()...));
          }
        }(std::make_index_sequence<N>{});
      },
      true);
  return handler;
}

}  // namespace vaxo_model
