#pragma once
// How a library failure is told to the user: the error named in words, and
// the exit code it maps to. Pure functions; safe from any thread.

#include <string>

#include <qova/QOVAError.h>

namespace qovacli {

// What was asked of the service, where one answer means different things:
// 405 to a new folder is a name already taken, 401 to a sign-in a wrong
// password rather than an expired session.
enum class Operation { kAny, kMakeFolder, kSignIn };

// "not found (HTTP 404 Not Found)", "network failure (Couldn't connect ...)".
std::string DescribeError(const TavroQOVA::QOVAError& error, Operation operation = Operation::kAny);
// The words for one batch item's HTTP status.
std::string DescribeStatus(int status);
// kExitNetwork for transport and TLS failures, kExitLocal for local file
// faults, kExitInterrupted for a cancellation, else kExitService.
int ExitCodeFor(const TavroQOVA::QOVAError& error);
// Whether the error is a transport failure (no HTTP status).
bool IsNetworkFailure(const TavroQOVA::QOVAError& error);

}  // namespace qovacli

namespace qovacli {

// Prints "qova: <context>: <error in words>" to stderr and returns
// ExitCodeFor(error).
int ReportError(const std::string& context, const TavroQOVA::QOVAError& error,
                Operation operation = Operation::kAny);
// Prints "qova: <message>" to stderr and returns `code`.
int ReportFailure(const std::string& message, int code);

}  // namespace qovacli
