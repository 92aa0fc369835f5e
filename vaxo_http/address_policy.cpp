/*
 * Turns a comma-separated setting into the address classes a call may reach, and applies them as
 * libcurl opens each socket. guard_connections ties a ConnectionGuard to a handle; during the
 * transfer open_checked_socket classifies each resolved address, asks the policy, and either
 * creates the socket or leaves the refused class in the guard for the caller to read afterwards.
 */
#include "vaxo_http/address_policy.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "vaxo_core/config_service.h"
#include "vaxo_core/logging.h"
#include "vaxo_core/text.h"

namespace vaxo_http {
namespace {

// Setting this callback replaces libcurl's own socket creation, so it must return a usable socket
// itself. After a refusal libcurl may still try the host's next address, so a set `refused` alone
// does not mean the transfer failed.
curl_socket_t open_checked_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* guard = static_cast<ConnectionGuard*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto c = classify_socket_address(&address->addr);
    // An address of neither IPv4 nor IPv6 has no class and is refused as well.
    if (!c || !guard->policy.allows(*c)) {
      guard->refused = c ? address_class_name(*c) : "unknown";
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

AddressPolicy AddressPolicy::parse(std::string_view classes, std::vector<std::string>* unknown) {
  AddressPolicy policy;
  bool refused = false;
  std::size_t start = 0;
  // With "private, loopback" (17 characters) start goes 0, 8, 18 and the loop ends; an empty text
  // or trailing comma gives one empty name, which is skipped.
  while (start <= classes.size()) {
    std::size_t end = classes.find(',', start);
    if (end == std::string_view::npos) end = classes.size();
    std::string name(vaxo_core::trim(classes.substr(start, end - start)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "private") {
      policy.private_ranges = true;
    } else if (name == "loopback") {
      policy.loopback = true;
    } else if (name == "link-local") {
      policy.link_local = true;
    } else if (name == "metadata") {
      policy.metadata = true;
    } else if (!name.empty() && name != "none") {
      refused = true;
      if (unknown != nullptr) unknown->push_back(std::move(name));
    }
    start = end + 1;
  }
  // "private,bogus" has already set private_ranges here, so the whole policy is dropped; parsing
  // ran on to collect every unknown name.
  return refused ? AddressPolicy{} : policy;
}

bool AddressPolicy::allows(AddressClass c) const noexcept {
  switch (c) {
    case AddressClass::public_address: return true;
    case AddressClass::private_range: return private_ranges;
    case AddressClass::loopback: return loopback;
    case AddressClass::link_local: return link_local;
    case AddressClass::metadata: return metadata;
    case AddressClass::reserved:
    case AddressClass::unplaced_ipv4: return false;
  }
  return false;
}

bool AddressPolicy::allows(std::string_view address) const {
  const auto c = classify_address(address);
  return c && allows(*c);
}

AddressPolicy followed_address_policy(const vaxo_core::ConfigService& config) {
  const std::string name(kFollowAllowedAddressesSetting);
  const std::string text = config.get_optional(name).value_or(std::string(kDefaultFollowAllowedAddresses));
  std::vector<std::string> unknown;
  AddressPolicy policy = AddressPolicy::parse(text, &unknown);
  if (!unknown.empty()) {
    static const auto logger = vaxo_core::get_logger("vaxo_http.address_policy");
    logger->error("{} names '{}', which is no address class it can open: addresses taken from answers reach public "
                  "addresses only",
                  name, unknown.front());
  }
  return policy;
}

void guard_connections(void* curl_handle, ConnectionGuard& guard) {
  curl_easy_setopt(curl_handle, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl_easy_setopt(curl_handle, CURLOPT_OPENSOCKETDATA, &guard);
  // "*" matches every host. Through a proxy, the callback would see the proxy's address instead of
  // the target's.
  curl_easy_setopt(curl_handle, CURLOPT_NOPROXY, "*");
}

}  // namespace vaxo_http
