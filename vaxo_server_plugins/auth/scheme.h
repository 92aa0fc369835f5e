#pragma once
// The outbound credential a plug-in presents to an outside service's API.
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vaxo_server_plugins::auth {

class AuthenticationScheme {
 public:
  virtual ~AuthenticationScheme() = default;

  // The token the credential carries.
  virtual std::string get_token() const = 0;
  // The headers that authenticate one request: a new map on every call.
  virtual std::map<std::string, std::string> to_headers() const = 0;
  // The JSON form {"type": class name, ...}, one line with ", " and ": " separators.
  virtual std::string to_json() const = 0;

  // A new credential of the kind named by the text's "type" member. Throws
  // std::invalid_argument("Unknown authentication scheme type: <type>") for a kind it does not
  // know ("None" for an absent or null type), and the JSON reader's error for text that is not
  // a JSON object. (Defined with the bearer kind, where both are known.)
  static std::unique_ptr<AuthenticationScheme> from_json(std::string_view json_str);
};

}  // namespace vaxo_server_plugins::auth
