#pragma once
// Transfer engines that network objects made and let go, kept for the next
// network object. An application makes a network object per request, and an
// engine (with its transfer-library handle and fifteen callback
// registrations) costs about as much to make and tear down as a small request
// takes on the wire. An engine here serves a new owner only when nothing of
// its past can show: it has no other owner, its trust anchors are those a new
// engine would get, and no log callback is installed (an engine registers the
// transfer library's logging when it is made, so with a callback a fresh one
// is made instead). Engines carry no per-request state: each request brings
// its own responder, headers, retry policy and progress handler.
//
// Thread safety: Take and Give may be called from any thread; one mutex of
// this file guards the idle list and is never held while an engine is made,
// asked or destroyed.

#include <boost/shared_ptr.hpp>
#include <string>

namespace movra {
class TransferEngineImpl;
}

namespace TavroQOVA {

class QOVAIdleEngines {
 public:
  // An idle engine made for `folder`, or null (then the caller makes one).
  static boost::shared_ptr<movra::TransferEngineImpl> Take(const std::string& folder);
  // Keeps `engine` (made for `folder`) when its caller was its only owner;
  // otherwise, or when enough are kept, lets it go.
  static void Give(boost::shared_ptr<movra::TransferEngineImpl> engine, const std::string& folder);

  // Idle engines kept at most.
  static constexpr size_t kMaxIdle = 4;
};

}  // namespace TavroQOVA
