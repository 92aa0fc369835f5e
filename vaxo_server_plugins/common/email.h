#pragma once
// The domain part of an e-mail address.
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_server_plugins::common {

inline constexpr std::size_t LIST_LENGTH_OF_SPLIT_DOMAIN_FROM_EMAIL = 2;

// The text after the "@" when the address holds exactly one "@", else nothing.
std::optional<std::string> extract_domain_from_an_email_address(std::string_view email_address);

}  // namespace vaxo_server_plugins::common
