#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <ctime>

#include "qova/QOVALogger.h"

namespace {

// Local wall-clock time as microseconds since a local-time epoch: the elapsed
// text is a difference of two such readings, so the zone offset cancels.
std::int64_t LocalMicrosNow() {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (boost::posix_time::microsec_clock::local_time() - epoch).total_microseconds();
}

}  // namespace

QOVALogAlwaysScoper::QOVALogAlwaysScoper(const std::string& channel, _QOVALogLevel level,
                                         const std::string& scope)
    : channel_(channel), scope_(scope), level_(level), startMicros_(LocalMicrosNow()) {
  QOVALogger::LogAlways(channel_, level_, "Begin - " + scope_ + "\r\n");
}

QOVALogAlwaysScoper::QOVALogAlwaysScoper(const QOVALogAlwaysScoper& other) = default;

QOVALogAlwaysScoper& QOVALogAlwaysScoper::operator=(const QOVALogAlwaysScoper& other) = default;

QOVALogAlwaysScoper::~QOVALogAlwaysScoper() {
  // A destructor must not throw; a failing callback or allocation only costs
  // this one line.
  try {
    const boost::posix_time::time_duration elapsed =
        boost::posix_time::microseconds(LocalMicrosNow() - startMicros_);
    QOVALogger::LogAlways(
        channel_, level_,
        "End - " + scope_ + " [" + boost::posix_time::to_simple_string(elapsed) + " elapsed]\r\n");
  } catch (...) {
  }
}

std::string QOVALogTimer::GetDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char buffer[80];
  const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d.%X", &local);
  return std::string(buffer, length);
}

std::int64_t QOVALogTimer::GetTime() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
