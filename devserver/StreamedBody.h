#pragma once
// A Beast body type for requests whose body goes to a BodySink as it arrives
// rather than into memory or a temporary file. Only the HTTP layer includes
// this header (it pulls in Beast).
//
// Thread safety: a reader is used by one connection's strand; the sink it
// feeds is owned by the message.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "HttpExchange.h"

namespace devserver {

struct StreamedBody {
  // Set before the body is read; a null sink fails the read.
  using value_type = std::shared_ptr<BodySink>;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& sink) : sink_(sink) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec);

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer buffer = *it;
        if (!Put(buffer.data(), buffer.size(), ec)) return taken;
        taken += buffer.size();
      }
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec);

   private:
    bool Put(const void* data, std::size_t size, boost::beast::error_code& ec);

    value_type& sink_;
  };
};

}  // namespace devserver
