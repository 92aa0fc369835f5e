#pragma once
// Addresses that a call taking its address from outside must never connect to even where
// private ones are allowed, as a URL's host writes them, each with the class it is refused as
// (vaxo_http/address_class.h); and private ones that such a call reaches then.
namespace vaxo_test {

struct RefusedAddress {
  const char* host;
  const char* refused_as;
};

inline constexpr RefusedAddress kRefusedWithPrivateAllowed[] = {
    // 169.254.169.254 and others in the local-use translation prefix, in each layout and another /96.
    {"[64:ff9b:1::a9fe:a9fe]", "unplaced-ipv4"},
    {"[64:ff9b:1:1::a9fe:a9fe]", "unplaced-ipv4"},
    {"[64:ff9b:1:a9fe:a9:fe00::]", "unplaced-ipv4"},
    {"[64:ff9b:1:a9:fe:a9fe::]", "unplaced-ipv4"},
    {"[64:ff9b:1:0:a9:fea9:fe00:0]", "unplaced-ipv4"},
    {"[64:ff9b:1:a00:0:100::]", "unplaced-ipv4"},  // 10.0.0.1 in the /48 layout
    {"[64:ff9b:1::5db8:d822]", "unplaced-ipv4"},
    // Blocks that are not globally reachable, and the forms that carry them.
    {"0.1.2.3", "reserved"},
    {"192.0.0.1", "reserved"},
    {"192.0.2.1", "reserved"},
    {"198.18.0.1", "reserved"},
    {"198.51.100.7", "reserved"},
    {"203.0.113.9", "reserved"},
    {"192.88.99.1", "reserved"},
    {"224.0.0.1", "reserved"},
    {"240.0.0.1", "reserved"},
    {"255.255.255.255", "reserved"},
    {"3221225985", "reserved"},  // 192.0.2.1
    {"[::ffff:198.18.0.1]", "reserved"},
    {"[::ffff:0:240.0.0.1]", "reserved"},
    {"[64:ff9b::c000:201]", "reserved"},
    {"[2002:c612:1::1]", "reserved"},
    {"[2001:0:4136:e378:8000:63bf:fff:fffe]", "reserved"},  // Teredo, 240.0.0.1
    {"[2001:db8::1]", "reserved"},
    {"[3fff::1]", "reserved"},
    {"[2001:2::1]", "reserved"},
    {"[fec0::1]", "reserved"},
    {"[100::1]", "reserved"},
    {"[ff0e::1]", "reserved"},
    {"[::1:0:0:0]", "reserved"},
    {"[64:ff9b:0:1::1]", "reserved"},
    {"[2600::5efe:c000:201]", "reserved"},
    // Metadata addresses, inside the private ranges as well.
    {"[64:ff9b::a9fe:a9fe]", "metadata"},
    {"[2002:a9fe:a9fe::1]", "metadata"},
    {"[2001:470:1f0b::5efe:a9fe:a9fe]", "metadata"},  // ISATAP interface ids
    {"[2001:470:1f0b::200:5efe:a9fe:a9fe]", "metadata"},
    {"100.100.100.200", "metadata"},
    {"[fd00:ec2::254]", "metadata"},
};

// Private addresses in their forms: reached where private ones are allowed.
inline constexpr const char* kPrivateForms[] = {"10.1.2.3", "[::ffff:192.168.1.1]", "[64:ff9b::a00:1]", "[fd12:3456::1]"};

}  // namespace vaxo_test
