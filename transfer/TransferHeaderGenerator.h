#pragma once
// Supplies headers that are computed per attempt (request identifiers that
// change on every retry, for example) and merged over a request's own headers.
//
// Thread safety: requestHeaders, chunkHeaders0 and chunkHeaders2 run on the
// transfer layer's threads; setHeader runs on the thread that builds the
// request, setRequestIdSeed inside the retry decision on a transfer-layer
// thread. An implementation that keeps state guards it with a lock of its own.

#include <map>
#include <string>

namespace movra {

class TransferHeaderGenerator {
 public:
  typedef std::map<std::string, std::string> HeaderMap;

  virtual ~TransferHeaderGenerator() {}

  // Headers for a plain request or a single upload; a name present here and in
  // the request's own headers takes this value.
  virtual HeaderMap requestHeaders() = 0;
  // Headers for the session request (kind 0) and the commit (kind 2) of a
  // chunked upload.
  virtual HeaderMap chunkHeaders0() = 0;
  virtual HeaderMap chunkHeaders2() = 0;

  // Puts one entry into the generator's own header set, which chunkHeaders0
  // and chunkHeaders2 return (the network layer copies "X-Request-Id",
  // "If-None-Match", "If-Match", "Content-MD5" and "Authorization" there).
  // The default keeps nothing.
  virtual void setHeader(const std::string& name, const std::string& value) {}
  // The server's identifier of a failed attempt; the retried attempt derives its
  // "X-Request-Id" from it. The default keeps nothing.
  virtual void setRequestIdSeed(const std::string& seed) {}
};

}  // namespace movra
