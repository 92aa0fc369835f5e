#pragma once
// A stand-in for the addresses outside this host that a test names (a cloud's metadata address,
// a host of a private network, a documentation range): while a StandIn lives, every TCP
// connection this process opens to an address that is not this host's goes to a loopback port
// instead, and the address it was opened to is recorded. So a test shows which addresses a road
// connects to, and that it never connects to the others, without reaching any network.
//
//   vaxo_test::FakeServer server;  // answers in the stand-in's place
//   vaxo_test::StandIn stand_in(server.port());
//   ...  // a call to http://10.1.2.3/ reaches `server`
//   EXPECT_EQ(stand_in.reached(), std::vector<std::string>{"10.1.2.3"});
//
// The process's connect() is replaced to this end (it passes every connection through
// unchanged while no StandIn lives, and connections to 127/8, 0.0.0.0, ::1, :: and their mapped
// forms always). One StandIn at a time.
#include <cstdint>
#include <string>
#include <vector>

namespace vaxo_test {

class StandIn {
 public:
  // Connections go to 127.0.0.1:`port` (from an IPv6 socket ::ffff:127.0.0.1).
  explicit StandIn(std::uint16_t port);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The addresses connections were opened to, in order, as inet_ntop writes them.
  std::vector<std::string> reached() const;
};

}  // namespace vaxo_test
