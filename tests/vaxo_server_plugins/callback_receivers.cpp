// Every callback receiver of this program's tests listens on loopback, which callbacks may not
// reach by default: the program allows loopback (and private) addresses for all its tests, as a
// deployment with its receivers on the same host would. A value set outside wins; the tests of
// the address policy set their own.
#include <cstdlib>

namespace {

const bool kLoopbackReceiversAllowed = [] {
  ::setenv("VAXO_CALLBACK_ALLOWED_ADDRESSES", "private,loopback", 0);
  return true;
}();

}  // namespace
