#pragma once
// Which addresses an outbound call may connect to when its address comes from outside this
// server: a callback URL a caller gave, or an address an outside service's answer named (a
// redirect's target, a download link).
//
//   vaxo_http::Request request;
//   request.url = answered_address;
//   request.address_policy = vaxo_http::followed_address_policy(config);
//   client.request(request);   // AddressRefusedError when it would reach a refused address
//
// Public addresses are always allowed; a policy names the other classes of address_class.h
// that are: private, loopback, link-local and metadata (the metadata addresses are refused even
// where their range is allowed). No policy opens reserved and unplaced-ipv4 addresses.
//
// The check runs on every address a host name resolves to, right before the connection to that
// very address is opened (libcurl's open-socket callback), so a name that resolves elsewhere
// between a check and the connection cannot slip through, every spelling of an address is read
// as the address it is (the check sees the resolved socket address, never the text), and every
// hop of a followed redirect is checked the same way. A checked call goes to its host directly,
// never through a proxy, and reuses no connection that an unchecked call opened.
#include <string>
#include <string_view>
#include <vector>

#include "vaxo_http/address_class.h"

namespace vaxo_core {
class ConfigService;
}

namespace vaxo_http {

// The classes besides public ones that a call may reach.
struct AddressPolicy {
  bool private_ranges = false;
  bool loopback = false;
  bool link_local = false;
  bool metadata = false;

  // A comma-separated list of the class names above ("private, loopback"; case and blanks do
  // not matter); "none" or an empty text allows public addresses only. A list naming an unknown
  // class, or one no policy opens ("reserved", "unplaced-ipv4", "public"), allows public
  // addresses only as well, and those names go to `unknown`.
  static AddressPolicy parse(std::string_view classes, std::vector<std::string>* unknown = nullptr);

  bool allows(AddressClass c) const noexcept;
  // Whether a connection to `address` (a literal as classify_address reads it) is allowed; false
  // for a host name.
  bool allows(std::string_view address) const;
};

// The setting naming the classes besides public ones that an address taken from an outside
// service's answer may reach (default "none": public addresses only).
inline constexpr std::string_view kFollowAllowedAddressesSetting = "VAXO_FOLLOW_ALLOWED_ADDRESSES";
inline constexpr std::string_view kDefaultFollowAllowedAddresses = "none";

// VAXO_FOLLOW_ALLOWED_ADDRESSES as `config` holds it now; a name that is no class a policy opens
// is logged and allows public addresses only.
AddressPolicy followed_address_policy(const vaxo_core::ConfigService& config);

// The check of one transfer on a libcurl handle made outside Client (callback POSTs).
struct ConnectionGuard {
  AddressPolicy policy;
  std::string refused;  // the class of the last address refused, empty when none was
};
// Checks every connection `curl_handle` (a CURL*) opens against `guard.policy` and turns its
// proxies off; `guard` must outlive the transfer. A transfer whose every address was refused
// ends with CURLE_COULDNT_CONNECT and `guard.refused` set.
void guard_connections(void* curl_handle, ConnectionGuard& guard);

}  // namespace vaxo_http
