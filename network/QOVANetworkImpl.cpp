/*
 * Runs each network operation by first building a description: a Properties of operation, uri and,
 * where given, method, path and requestBody. Finish hands it to performRequest, which logs a
 * request record, builds a transfer request of the matching kind on the engine and waits for its
 * response. It then converts that response into response_ and logs a response record. The
 * constructor gets the engine from the settings or the idle pool, or makes a new one, and the
 * destructor gives an owned engine back to the pool. Progress reaches the application through a
 * shared ProgressSink whose callback WithProgress installs for one operation, while current_ under
 * requestLock_ lets KillOutstandingRequests cancel from another thread.
 */
#include "network/QOVANetworkImpl.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <stdexcept>
#include <vector>

#include "network/QOVACredentialMask.h"
#include "network/QOVAIdleEngines.h"
#include "network/QOVANetworkRetryHandler.h"
#include "network/QOVAResponseConversion.h"
#include "network/QOVATrustAnchorSource.h"
#include "qova/JsonHandler.h"
#include "qova/JsonValue.h"
#include "qova/QOVALogger.h"
#include "qova/QOVATransferOptions.h"
#include "transfer/TELogger.h"
#include "transfer/TransferBuilder.h"
#include "transfer/TransferEngineFactory.h"
#include "transfer/TransferEngineImpl.h"
#include "transfer/TransferHeaderGenerator.h"
#include "transfer/TransferRequest.h"
#include "transfer/TransferResponse.h"

namespace TavroQOVA {
namespace {

// The request headers that, for a server of type 1, belong to the session and
// commit requests of an upload rather than to every part; the generator's
// header set takes the same names.
const char* const kChunkHeaderNames[] = {"X-Request-Id", "If-None-Match", "If-Match", "Content-MD5",
                                         "Authorization"};

// Matches only exact lower-case names, as the operations pass them, so "GET" or an empty name
// reaches the throw below.
vexio_http_verb VerbCode(const std::string& method) {
  static const struct {
    const char* name;
    vexio_http_verb verb;
  } kVerbs[] = {{"put", vexio_put},       {"post", vexio_post}, {"get", vexio_get},
                {"delete", vexio_delete}, {"head", vexio_head}, {"options", vexio_options}};
  for (const auto& entry : kVerbs)
    if (method == entry.name) return entry.verb;
  throw std::runtime_error("Invalid HTTP Method");
}

// Writes the line through LogAlways, casting the counts to long long to match the %lld format.
void LogProgress(uint64_t done, uint64_t total) {
  QOVALogger::LogAlways("qova.progress", QOVA_LOG_INFO, "Progress: %lld of %lld",
                        static_cast<long long>(done), static_cast<long long>(total));
}

}  // namespace

// The application's progress callback, shared with the request's progress
// handler. `lock` guards every field; the callback runs under it.
struct _QOVANetwork::ProgressSink {
  std::mutex lock;
  // Set by WithProgress for one operation and reset to null by its guard and by the destructor.
  QOVAProgressCallback callback = nullptr;
  void* context = nullptr;
  // Weak because the request's handler keeps the sink alive; a strong pointer here would make each
  // keep the other alive.
  boost::weak_ptr<movra::TransferRequest> request;

  // Takes the sink by shared pointer, so the handler's copy keeps it alive during the call.
  // Because the callback runs under the lock, the destructor and WithProgress's reset wait for a
  // running callback before clearing it. A false return asks the request, if it still exists, to
  // cancel.
  static void Report(const boost::shared_ptr<ProgressSink>& sink, uint64_t done, uint64_t total) {
    // For example, (0, 0) is dropped before logging, while (0, 500) is logged and passed on.
    if (done == 0 && total == 0) return;
    LogProgress(done, total);
    std::lock_guard<std::mutex> guard(sink->lock);
    if (!sink->callback) return;
    try {
      if (!sink->callback(static_cast<long long>(done), static_cast<long long>(total),
                          sink->context)) {
        if (boost::shared_ptr<movra::TransferRequest> request = sink->request.lock())
          request->cancel();
      }
    } catch (...) {
      // An application callback that throws is treated as "go on".
    }
  }
};

std::shared_ptr<QOVANetwork> QOVANetwork::createInstance(QOVANetworkSettings* settings) {
  return std::make_shared<_QOVANetwork>(settings);
}

_QOVANetwork::_QOVANetwork(QOVANetworkSettings* settings)
    : progress_(new ProgressSink), ownsEngine_(false), engine_(nullptr) {
  if (settings) {
    // Copied as a plain QOVANetworkSettings. The dynamic_cast therefore reads the caller's object,
    // and only a QOVASyncNetworkSettings supplies the generator and connection.
    QOVANetworkSettings copy(*settings);
    settings_ = copy;
    if (auto* sync = dynamic_cast<QOVASyncNetworkSettings*>(settings)) {
      headerGenerator_ = sync->HeaderGenerator();
      connection_ = sync->Connection();
    }
  }
  // createEngine reads settings_, so it must run after the copy above.
  createEngine();
}

_QOVANetwork::~_QOVANetwork() {
  {
    // Cleared under the sink's lock because a transfer thread may still hold the sink after this
    // object is gone. Once cleared, no call carries this object's context.
    std::lock_guard<std::mutex> guard(progress_->lock);
    progress_->callback = nullptr;
    progress_->context = nullptr;
  }
  // Every operation returned after its final callback, so a kept engine
  // holds nothing of this object's requests (see QOVAIdleEngines).
  if (ownsEngine_) QOVAIdleEngines::Give(std::move(ownedEngine_), options_.downloadFolder);
}

void _QOVANetwork::createEngine() {
  QOVATrustAnchorSource::InstallOnce();
  QOVATransferOptions::LoadOnce();
  movra::VexioOptions::PolicyRecord record;
  // The record starts from options_ and is written back only when the settings are overridden, so
  // otherwise options_ keeps its loaded values.
  options_.toPolicyRecord(record);
  if (settings_.Overridden()) {
    record[VEXIO_WORD_TIMEOUT] = settings_.Timeout();
    record[VEXIO_WORD_PROGRESS_PERIOD] = settings_.ProgressPeriod();
    // Each flag goes in as 1 or 0; for example, TryChunkingUploads() true stores 1.
    record[VEXIO_WORD_CHUNK_UPLOADS] = settings_.TryChunkingUploads() ? 1 : 0;
    record[VEXIO_WORD_CHUNK_DOWNLOADS] = settings_.TryChunkingDownloads() ? 1 : 0;
    record[VEXIO_WORD_TRY_TO_CACHE] = settings_.TryToCache() ? 1 : 0;
    record[VEXIO_WORD_PERSISTENT_CONNECTIONS] = settings_.TryPersistentConnections() ? 1 : 0;
    record[VEXIO_WORD_ADAPTIVE_STRATEGY] = settings_.UseAdaptiveStrategy() ? 1 : 0;
    options_.fromPolicyRecord(record);
  }
  // An engine from the settings is borrowed: ownsEngine_ stays false, so the destructor never
  // hands it to the idle pool.
  if (settings_.Engine()) {
    engine_ = settings_.Engine();
    return;
  }
  ownsEngine_ = true;
  // The pool is keyed by download folder, and Take returns null while a log callback is installed,
  // so a fresh engine is made then.
  ownedEngine_ = QOVAIdleEngines::Take(options_.downloadFolder);
  if (!ownedEngine_) {
    boost::shared_ptr<movra::Logger> logger(new TELogger);
    ownedEngine_ = movra::TransferEngineFactory().create(options_.downloadFolder, logger);
    ownedEngine_->setProxyType(2);  // a kept engine has it already
  }
  engine_ = ownedEngine_.get();
}

void _QOVANetwork::KillOutstandingRequests() {
  boost::shared_ptr<movra::TransferRequest> current;
  {
    // Copies current_ under the lock and cancels outside it, so cancel never runs with
    // requestLock_ held, and the copy keeps the request alive through the call.
    std::lock_guard<std::mutex> guard(requestLock_);
    current = current_;
  }
  if (current) current->cancel();
}

Properties _QOVANetwork::SplitList(const std::string& list, char separator) {
  Properties result;
  std::vector<std::string> pieces;
  // For example, "a:1;b:;c:2:3;d:4" with ';' keeps only a=1 and d=4: "b:" has an empty value and
  // "c:2:3" splits into three parts. An empty list yields one empty piece, which is dropped.
  boost::algorithm::split(pieces, list, [separator](char c) { return c == separator; });
  for (const std::string& piece : pieces) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, piece, [](char c) { return c == ':'; });
    if (parts.size() == 2 && !parts[0].empty() && !parts[1].empty()) result.set(parts[0], parts[1]);
  }
  return result;
}

// ---- the operations -------------------------------------------------------

QOVANetworkResponse _QOVANetwork::Send(const char* method, const std::string& uri,
                                       const Properties& params, const Properties& headers,
                                       const std::string& body) {
  Properties description;
  description.set("operation", "send");
  description.set("method", method);
  description.set("uri", uri);
  // The body is recorded only when non-empty, so an empty body reaches performRequest as no body
  // at all.
  if (!body.empty()) description.set("requestBody", body);
  return Finish(description, params, headers);
}

QOVANetworkResponse _QOVANetwork::Finish(const Properties& description, const Properties& params,
                                         const Properties& headers) {
  // A throw from performRequest (unknown method, missing uri, bad priority) passes to the caller,
  // and response_ is not returned.
  performRequest(description, params, headers);
  // Set after the response record is written; that record measures its duration from StartTime on
  // its own.
  response_.EndTime(QOVALogTimer::GetTime());
  // Nothing reads the object's response after the operation (the next one
  // clears it first), so the caller gets it without a copy.
  return std::move(response_);
}

QOVANetworkResponse _QOVANetwork::WithProgress(
    QOVAProgressCallback progress, void* context,
    const std::function<QOVANetworkResponse()>& operation) {
  {
    std::lock_guard<std::mutex> guard(progress_->lock);
    progress_->callback = progress;
    progress_->context = context;
  }
  // Reset's destructor clears the callback even when operation throws, so a later operation
  // without a callback never calls this one's.
  struct Reset {
    ProgressSink& sink;
    ~Reset() {
      std::lock_guard<std::mutex> guard(sink.lock);
      sink.callback = nullptr;
      sink.context = nullptr;
    }
  } reset{*progress_};
  return operation();
}

QOVANetworkResponse _QOVANetwork::Get(const std::string& uri, const Properties& params,
                                      const Properties& headers) {
  return Send("get", uri, params, headers);
}
QOVANetworkResponse _QOVANetwork::Get(const std::string& uri, const std::string& paramList,
                                      const std::string& headerList) {
  // Parameters are split on ';' and headers on ','. For example, "q:x;n:2" gives q=x and n=2,
  // while a header "Host:a:80" is dropped for having three parts.
  return Get(uri, SplitList(paramList, ';'), SplitList(headerList, ','));
}
QOVANetworkResponse _QOVANetwork::Get(const std::string& uri) {
  return Get(uri, Properties(), Properties());
}

// The body comes first here, but last in Send.
QOVANetworkResponse _QOVANetwork::Post(const std::string& body, const std::string& uri,
                                       const Properties& params, const Properties& headers) {
  return Send("post", uri, params, headers, body);
}
// Sends a POST with no body.
QOVANetworkResponse _QOVANetwork::Post(const std::string& uri, const Properties& params,
                                       const Properties& headers) {
  return Send("post", uri, params, headers);
}
QOVANetworkResponse _QOVANetwork::Post(const std::string& uri, const std::string& paramList,
                                       const std::string& headerList) {
  return Post(uri, SplitList(paramList, ';'), SplitList(headerList, ','));
}
QOVANetworkResponse _QOVANetwork::Post(const std::string& uri) {
  return Post(uri, Properties(), Properties());
}

QOVANetworkResponse _QOVANetwork::Put(const std::string& uri, const Properties& params,
                                      const Properties& headers) {
  return Send("put", uri, params, headers);
}
QOVANetworkResponse _QOVANetwork::Put(const std::string& uri, const std::string& paramList,
                                      const std::string& headerList) {
  return Put(uri, SplitList(paramList, ';'), SplitList(headerList, ','));
}
QOVANetworkResponse _QOVANetwork::Put(const std::string& uri) {
  return Put(uri, Properties(), Properties());
}

QOVANetworkResponse _QOVANetwork::Delete(const std::string& uri, const Properties& params,
                                         const Properties& headers) {
  return Send("delete", uri, params, headers);
}
QOVANetworkResponse _QOVANetwork::Delete(const std::string& uri, const std::string& paramList,
                                         const std::string& headerList) {
  return Delete(uri, SplitList(paramList, ';'), SplitList(headerList, ','));
}
QOVANetworkResponse _QOVANetwork::Delete(const std::string& uri) {
  return Delete(uri, Properties(), Properties());
}

QOVANetworkResponse _QOVANetwork::Head(const std::string& uri, const Properties& params,
                                       const Properties& headers) {
  return Send("head", uri, params, headers);
}
QOVANetworkResponse _QOVANetwork::Head(const std::string& uri, const std::string& paramList,
                                       const std::string& headerList) {
  return Head(uri, SplitList(paramList, ';'), SplitList(headerList, ','));
}
QOVANetworkResponse _QOVANetwork::Head(const std::string& uri) {
  return Head(uri, Properties(), Properties());
}

QOVANetworkResponse _QOVANetwork::Upload(const std::string& localPath, const std::string& uri,
                                         const Properties& params, const Properties& headers,
                                         QOVAProgressCallback progress, void* context) {
  // The lambda captures by reference; it runs inside WithProgress, while these arguments are still
  // alive.
  return WithProgress(progress, context, [&] { return Upload(localPath, uri, params, headers); });
}
QOVANetworkResponse _QOVANetwork::Upload(const std::string& localPath, const std::string& uri,
                                         const Properties& params, const Properties& headers) {
  Properties description;
  description.set("operation", "upload");
  description.set("path", localPath);
  description.set("uri", uri);
  return Finish(description, params, headers);
}
QOVANetworkResponse _QOVANetwork::Upload(const std::string& localPath, const std::string& uri) {
  return Upload(localPath, uri, Properties(), Properties());
}

QOVANetworkResponse _QOVANetwork::Download(const std::string& uri, const std::string& localPath,
                                           const Properties& params, const Properties& headers,
                                           QOVAProgressCallback progress, void* context) {
  return WithProgress(progress, context, [&] { return Download(uri, localPath, params, headers); });
}
QOVANetworkResponse _QOVANetwork::Download(const std::string& uri, const std::string& localPath,
                                           const Properties& params, const Properties& headers) {
  Properties description;
  description.set("operation", "download");
  description.set("path", localPath);
  description.set("uri", uri);
  return Finish(description, params, headers);
}
QOVANetworkResponse _QOVANetwork::Download(const std::string& uri, const std::string& localPath) {
  return Download(uri, localPath, Properties(), Properties());
}

QOVANetworkResponse _QOVANetwork::UploadFromMemory(const std::string& body, const std::string& uri,
                                                   const Properties& params,
                                                   const Properties& headers,
                                                   QOVAProgressCallback progress, void* context) {
  return WithProgress(progress, context,
                      [&] { return UploadFromMemory(body, uri, params, headers); });
}
QOVANetworkResponse _QOVANetwork::UploadFromMemory(const std::string& body, const std::string& uri,
                                                   const Properties& params,
                                                   const Properties& headers) {
  Properties description;
  description.set("operation", "uploadFromMemory");
  // Set even when empty, unlike Send; performRequest still calls setBody only for a non-empty
  // body.
  description.set("requestBody", body);
  description.set("uri", uri);
  return Finish(description, params, headers);
}
QOVANetworkResponse _QOVANetwork::UploadFromMemory(const std::string& body,
                                                   const std::string& uri) {
  return UploadFromMemory(body, uri, Properties(), Properties());
}

// ---- one request ------------------------------------------------------------

void _QOVANetwork::performRequest(const Properties& description, const Properties& params,
                                  const Properties& headers) {
  // Written from the arguments alone before anything is built, so the record appears even when
  // building throws below.
  writeRequestRecord(description, params, headers);
  // Cleared first so that nothing from a previous operation carries into this response.
  response_.clear();
  response_.RequestURI(description.get("uri", "", true));
  response_.StartTime(QOVALogTimer::GetTime());

  const std::string operation = description.get("operation", "", true);
  const std::string body = description.get("requestBody", "", true);
  boost::shared_ptr<movra::TransferRequest> request;
  if (operation == "send" || operation == "uploadFromMemory") {
    // An in-memory upload is a plain request whose body is the content:
    // "method" when given, otherwise PUT as for file uploads.
    std::unique_ptr<movra::TransferRequestBuilder> builder(engine_->createRequestBuilder());
    addCommonToBuilder(*builder, description, params, headers);
    const std::string method = description.get("method", "", true);
    // Checked after addCommonToBuilder, so a missing uri is reported before a missing method. An
    // uploadFromMemory has no method key and takes PUT at the next line.
    if (operation == "send" && !description.has("method", true))
      throw std::runtime_error("MissingParameters");
    // An empty method becomes PUT; any other name goes through VerbCode, which throws on names it
    // does not know.
    builder->setMethod(method.empty() ? vexio_put : VerbCode(method));
    if (!body.empty()) builder->setBody(body);
    // Only send asks for a compressed response; an in-memory upload leaves the builder's default.
    if (operation == "send") builder->setCompressResponse(settings_.TryToCompressResponse());
    request = builder->build();
  } else if (operation == "download") {
    std::unique_ptr<movra::TransferDownloadBuilder> builder(engine_->createDownloadBuilder());
    addCommonToBuilder(*builder, description, params, headers);
    builder->setDestination(description.get("path", "", true));
    request = builder->build();
  } else if (operation == "upload") {
    std::unique_ptr<movra::TransferUploadBuilder> builder(engine_->createUploadBuilder());
    // Chunking is requested from the settings for each upload, whether or not they were marked as
    // overridden in createEngine.
    if (settings_.TryChunkingUploads()) builder->setTransferType(vexio_transfer_chunked);
    // For a chunked-upload server, headers named in kChunkHeaderNames go to both chunk header sets
    // instead of the common ones. The match is case-sensitive, so "authorization" stays a plain
    // header.
    if (settings_.ServerType() == QOVANetworkSettings::SERVER_TYPE_CHUNKED_UPLOAD) {
      builder->setServerType(VEXIO_SERVER_TYPE_CHUNKED);
      Properties plain;
      for (const auto& header : headers.get()) {
        bool chunkHeader = false;
        for (const char* name : kChunkHeaderNames)
          chunkHeader = chunkHeader || header.first == name;
        if (chunkHeader) {
          builder->addChunkHeader0(header.first, header.second);
          builder->addChunkHeader2(header.first, header.second);
        } else {
          plain.set(header.first, header.second);
        }
      }
      addCommonToBuilder(*builder, description, params, plain);
    } else {
      addCommonToBuilder(*builder, description, params, headers);
    }
    builder->setSource(description.get("path", "", true));
    const std::string method = description.get("method", "", true);
    // An upload description carries no method key from the operations, so the builder's default
    // method stays.
    if (!method.empty()) builder->setMethod(VerbCode(method));
    request = builder->build();
  } else {
    // Reached after the request record has already been logged.
    throw std::runtime_error("UnknownOperation");
  }

  // A plain request without a progress callback gets no progress handler:
  // its only report would be the closing one, written below from the
  // response, and without a handler the transfer layer can end it on its own
  // thread without a hand-off.
  const bool plain = operation == "send" || operation == "uploadFromMemory";
  // Downloads and file uploads always get a handler. Send and uploadFromMemory get one only when
  // WithProgress installed a callback.
  bool reportsProgress = true;
  {
    std::lock_guard<std::mutex> guard(progress_->lock);
    // Set under the sink's lock, so a cancel from Report reaches this request and not an earlier
    // one.
    progress_->request = request;
    reportsProgress = !plain || progress_->callback;
  }
  if (reportsProgress) {
    boost::shared_ptr<ProgressSink> sink = progress_;
    // The lambda copies the sink pointer, so reports stay valid even if this object is destroyed
    // while the transfer runs.
    request->setProgressHandler(
        [sink](uint64_t done, uint64_t total) { ProgressSink::Report(sink, done, total); });
  }
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    // Published only after the handler is attached, for KillOutstandingRequests.
    current_ = request;
  }

  // A null response is reported as status 4 with a generic error message.
  std::unique_ptr<movra::TransferResponse> response(request->getResponse());
  if (response) {
    FillNetworkResponse(*response, response_);
    // Without a handler, the closing progress line is logged here once as contentLength of
    // contentLength (for example, 2048 of 2048). Failed or empty responses log none.
    if (!reportsProgress && response_.Succeeded() && response->contentLength() > 0)
      LogProgress(response->contentLength(), response->contentLength());
  } else {
    response_.StatusCode(4);
    response_.Error("Unknown Error!");
  }
  // The response body is masked when the request sent a credential parameter, since the reply may
  // hand out tokens.
  writeResponseRecord(QOVACredentialMask::CarriesSecretParameter(params));
}

void _QOVANetwork::addCommonToBuilder(movra::TransferBuilder& builder,
                                      const Properties& description, const Properties& params,
                                      const Properties& headers) {
  // Throws before touching the builder when the uri key is absent; an empty uri string still
  // passes.
  if (!description.has("uri", true)) throw std::runtime_error("MissingParameters");
  builder.setUrl(description.get("uri", "", true));
  for (const auto& header : headers.get()) builder.addHeader(header.first, header.second);
  for (const auto& param : params.get()) builder.addParameter(param.first, param.second);
  // A zero timeout leaves the builder's default.
  if (options_.timeout != 0) builder.setTimeout(static_cast<int>(options_.timeout));
  const int priority = settings_.Priority();
  // Only 0 to 4 inclusive pass (-1 or 5 throws), and the number is cast directly to
  // vexio_priority.
  if (priority < 0 || priority > 4) throw std::runtime_error("Invalid priority");
  builder.setPriority(static_cast<vexio_priority>(priority));

  // A new retry handler is made for every request, from the settings' handler, counts, error list
  // and interval, plus the connection.
  boost::shared_ptr<_QOVANetworkRetryHandler> retry(new _QOVANetworkRetryHandler(
      settings_.RetryHandler(), settings_.DefaultRetryCnt(), settings_.DefaultChunkRetryCnt()));
  retry->ErrorList(settings_.RetryHandlerErrorList());
  retry->OverrideInterval(settings_.OverrideRetryInterval());
  retry->Connection(connection_);
  builder.setRetryPolicy(retry);

  if (headerGenerator_) {
    retry->HeaderGenerator(headerGenerator_);
    // Only the chunk headers this request carries are written into the shared generator, which the
    // retry handler also receives.
    for (const char* name : kChunkHeaderNames)
      if (headers.has(name, true)) headerGenerator_->setHeader(name, headers.get(name, "", true));
    builder.setHeaderGenerator(headerGenerator_);
  }
}

// ---- log records ------------------------------------------------------------

void _QOVANetwork::writeRequestRecord(const Properties& description, const Properties& params,
                                      const Properties& headers) const {
  // Without a log callback nothing is built or encoded.
  if (!QOVALogger::GetLogCallback()) return;
  const bool secretParams = QOVACredentialMask::CarriesSecretParameter(params);
  JsonValue record(JsonValue::ObjectType);
  record["uri"] = JsonValue(description.get("uri", "", true));
  // The headers and parameters keys are left out when empty.
  if (!headers.get().empty()) record["headers"] = QOVACredentialMask::MaskedHeaders(headers);
  if (!params.get().empty()) record["parameters"] = QOVACredentialMask::MaskedParameters(params);
  std::map<std::string, JsonValue> request;
  // Every description entry is logged as a string, and only requestBody is ever masked, so path
  // and uri appear in full.
  for (const auto& entry : description.get()) {
    // A body sent along with credentials may repeat them.
    const bool mask = secretParams && boost::algorithm::iequals(entry.first, "requestBody");
    request[entry.first] = JsonValue(mask ? std::string(QOVACredentialMask::kMask) : entry.second);
  }
  record["request"] = JsonValue(request);
  std::string text;
  JsonHandler::JsonEncode(record, text);
  QOVALogger::Log("qova.networking.request", QOVA_LOG_DEBUG, text);
}

void _QOVANetwork::writeResponseRecord(bool maskBody) const {
  if (!QOVALogger::GetLogCallback()) return;
  JsonValue record(JsonValue::ObjectType);
  record["success"] = JsonValue(response_.Succeeded());
  // Whole seconds: the record's "duration" is defined as the truncated count.
  const std::int64_t elapsedSeconds = (QOVALogTimer::GetTime() - response_.StartTime()) / 1000;
  // The times are in milliseconds (hence the division by 1000), so 2999 ms elapsed is recorded as
  // 2.
  record["duration"] = JsonValue(static_cast<double>(elapsedSeconds));
  record["status_code"] = JsonValue(static_cast<double>(response_.StatusCode()));
  // Masked with the same list as request headers, so Set-Cookie values are hidden as well.
  if (!response_.Header().get().empty())
    record["headers"] = QOVACredentialMask::MaskedHeaders(response_.Header());
  if (!response_.Error().empty()) record["error_message"] = JsonValue(response_.Error());
  // Left out when empty; when maskBody is set, the whole body becomes kMask whatever it contains.
  if (!response_.Response().empty())
    record["response"] =
        JsonValue(maskBody ? std::string(QOVACredentialMask::kMask) : response_.Response());
  std::string text;
  JsonHandler::JsonEncode(record, text);
  QOVALogger::Log("qova.networking.response", QOVA_LOG_DEBUG, text);
}

}  // namespace TavroQOVA
