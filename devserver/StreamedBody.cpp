/*
 * Implements the reader's out-of-line steps: init fails when no sink was set, Put hands each
 * buffer to the sink and turns a refused write into an I/O error, and finish passes on the sink's
 * Finish result.
 */
#include "StreamedBody.h"

namespace devserver {

namespace {

boost::beast::error_code SinkFailed() {
  return boost::beast::errc::make_error_code(boost::beast::errc::io_error);
}

}  // namespace

void StreamedBody::reader::init(const boost::optional<std::uint64_t>&,
                                boost::beast::error_code& ec) {
  ec = sink_ ? boost::beast::error_code() : SinkFailed();
}

bool StreamedBody::reader::Put(const void* data, std::size_t size, boost::beast::error_code& ec) {
  if (size == 0 || sink_->Write(static_cast<const char*>(data), size)) return true;
  ec = SinkFailed();
  return false;
}

void StreamedBody::reader::finish(boost::beast::error_code& ec) {
  ec = sink_->Finish() ? boost::beast::error_code() : SinkFailed();
}

}  // namespace devserver
