#pragma once
// Function-pointer types through which the library calls the application.
// Each callback runs on the thread named below; `context` is always the value
// the application registered with the callback, passed back unchanged.

#include <string>

enum _QOVALogLevel : int;  // qova/QOVALogger.h

namespace TavroQOVA {

class QOVAError;
class QOVAFileObjList;
class QOVANetworkResponse;
class QOVANotification;

// Supplies the identifier of the next request: fills `requestId` and returns
// true, or returns false to let the library make one. Runs on the thread
// that issues the request.
typedef bool (*QOVARequestIdCallback)(std::string& requestId, void* context);

// Transfer progress in bytes; `total` may be 0 when unknown. Runs on a thread
// of the HTTP layer.
typedef bool (*QOVAProgressCallback)(long long done, long long total, void* context);

// Replaces the built-in retry decision for a failed request: returns whether
// to retry and may set `waitSeconds`. Runs on a thread of the HTTP layer.
typedef bool (*QOVARetryHandler)(QOVANetworkResponse& response, unsigned int& waitSeconds);

// Receives one page of changed items from a long-poll worker thread; a
// result other than success refuses the page.
typedef QOVAError (*QOVALongPollCallback)(QOVAFileObjList& items, void* context);

// Receives service notifications on a long-poll worker or HTTP layer thread.
typedef QOVAError (*QOVANotificationCallback)(QOVANotification notification);

// A log line with its level; the form QOVAEng::RegisterLoggingCallback takes.
typedef void (*QOVALoggingCallback)(_QOVALogLevel level, const std::string& line);

}  // namespace TavroQOVA
