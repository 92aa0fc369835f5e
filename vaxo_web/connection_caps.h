#pragma once
// What the connection caps decide by (internal to vaxo_web): the network a client is counted
// in, a connection's recent progress, and the networks whose connections were just closed for
// making too little of it. Times are steady-clock ticks, given by the caller.
#include <utility>  // before Asio (Boost 1.74 with g++ 12)

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vaxo_web {

// The bytes of the network a client is counted in at the connection caps: an IPv4 address (an
// IPv4-mapped IPv6 one too) whole, an IPv6 address by its first 64 bits, the part one machine
// commands.
std::string cap_network(const boost::asio::ip::address& address);

// The progress of a body being read or an answer being taken, judged over a recent window: a
// reader that took much at first and then next to nothing is as slow as one that never sped
// up. Noted by the connection's strand, read by the caps and the held answers' budget.
class ProgressWindow {
 public:
  // `window` (ticks, > 0): how far back the rate looks.
  explicit ProgressWindow(std::int64_t window) : window_(window > 0 ? window : 1) {}

  // A phase begins at `now`, with nothing done.
  void begin(std::int64_t now);
  // `bytes` done since the phase began, as of `now`.
  void note(std::uint64_t bytes, std::int64_t now);
  // Bytes a second over about the last window before `now` (from a note a window or up to half
  // a window more before it; none noted in the window: 0), or since the phase began while it is
  // younger. Infinite at the very instant a phase began.
  double rate(std::int64_t now) const;

 private:
  struct Sample {
    std::int64_t at = 0;
    std::uint64_t bytes = 0;
  };
  const std::int64_t window_;
  mutable std::mutex mutex_;
  // Kept at least half a window apart: older_ before newer_, newer_ no later than last_ (the
  // latest note).
  Sample older_, newer_, last_;
};

// Networks whose connections were closed at the cap for making too little progress, each for a
// window after its latest such close: their new connections get no place ahead of others. At
// most `max_networks` are kept (the oldest go first). Guarded by its owner.
class RecentEvictions {
 public:
  RecentEvictions(std::int64_t window = 1, std::size_t max_networks = 1)
      : window_(window > 0 ? window : 1), max_networks_(max_networks ? max_networks : 1) {}

  void note(const std::string& network, std::int64_t now);
  bool recent(const std::string& network, std::int64_t now);
  std::size_t size() const { return latest_.size(); }

 private:
  std::int64_t window_;
  std::size_t max_networks_;
  std::unordered_map<std::string, std::int64_t> latest_;  // the time of each network's latest close
};

}  // namespace vaxo_web
