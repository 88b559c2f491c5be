#pragma once
// One connection of the development server, over TLS or plain TCP: reads
// requests (bodies in memory, in a temporary file or streamed into the
// handler's sink), applies injected faults, hands requests to the server's
// routing and writes the answers, with keep-alive and time-outs.
//
// Thread safety: a session runs on its own strand; Close may be called from
// any thread.

#include <memory>

#include "ServerState.h"

namespace devserver {

// What Stop needs of a connection, whatever its stream.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection from any thread.
  virtual void Close() = 0;
};

// Starts serving an accepted connection (over TLS when `tls` is not null).
std::shared_ptr<SessionBase> StartSession(ServerState& server, tcp::socket socket,
                                          ssl::context* tls);

}  // namespace devserver
