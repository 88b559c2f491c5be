// Batch deletion, archival and move.

#include <algorithm>
#include <exception>

#include "qova/JsonHandler.h"
#include "qova/Properties.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVASCSSConfig.h"
#include "qova/QOVASyncServerInf.h"
#include "syncclient/QOVASyncSupport.h"

namespace TavroQOVA {
namespace {

using namespace syncclient;

const char kUnreadable[] = "unreadable batch answer";
// The HTTP status that makes a deletion answer carry one status per resource.
const unsigned kMultiStatus = 207;

std::string Encode(const JsonValue& body) {
  std::string text;
  JsonHandler::JsonEncode(body, text);
  return text;
}

// Builds one entry per item in job order, each with its path and entity tag; an empty job gives an
// empty "resources" array.
std::string DeletionBody(const QOVABatchJob& job) {
  std::vector<JsonValue> resources;
  resources.reserve(job.Items.size());
  for (const QOVABatchObj& item : job.Items) {
    JsonValue entry(JsonValue::ObjectType);
    // ApplyMultiStatus later compares the decoded "href" of each answer with this same
    // InternalPath, so an item's status can only be found when the two match exactly.
    entry["pathHref"] = JsonValue(Encoded(item.InternalPath(), true));
    entry["entityTag"] = JsonValue(item.Etag());
    resources.push_back(entry);
  }
  JsonValue body(JsonValue::ObjectType);
  body["resources"] = JsonValue(resources);
  return Encode(body);
}

std::string MoveBody(const QOVABatchJob& job) {
  std::vector<JsonValue> resources;
  resources.reserve(job.Items.size());
  for (const QOVABatchObj& item : job.Items) {
    JsonValue entry(JsonValue::ObjectType);
    entry["sourcePathHref"] = JsonValue(Encoded(item.InternalPath(), true));
    entry["destinationNameHref"] = JsonValue(Encoded(item.InternalTarget(), false));
    resources.push_back(entry);
  }
  JsonValue body(JsonValue::ObjectType);
  body["action"] = JsonValue("move");
  body["resources"] = JsonValue(resources);
  return Encode(body);
}

// Writes each reported status into the first item with the same path.
void ApplyMultiStatus(const JsonValue& root, QOVABatchJob& job) {
  // A missing or non-array "status", or a non-object element, throws; items matched before that
  // point keep the codes already written.
  const JsonValue& statuses = Required(root, "status", JsonValue::ArrayType, kUnreadable);
  for (const JsonValue& element : statuses.GetList()) {
    if (element.GetType() != JsonValue::ObjectType) throw std::invalid_argument(kUnreadable);
    const std::string path =
        Decoded(Required(element, "href", JsonValue::StringType, kUnreadable).GetString());
    int status = 0;
    // A missing or non-integer "status" is recorded as 0 rather than skipping the item.
    if (!element.GetIntIfAvailable("status", status)) status = 0;
    for (QOVABatchObj& item : job.Items) {
      // Only the first item with this path gets the code; later items with the same path keep
      // theirs, and items the answer never names are left untouched.
      if (item.InternalPath() == path) {
        item.StatusCode(status);
        break;
      }
    }
  }
}

}  // namespace

QOVAError QOVASyncServerInf::BatchDelete(QOVAAuthHandle auth, QOVABatchJob& job) {
  return _DeleteOrArchive(auth, job, false);
}

QOVAError QOVASyncServerInf::BatchArchive(QOVAAuthHandle auth, QOVABatchJob& job) {
  return _DeleteOrArchive(auth, job, true);
}

QOVAError QOVASyncServerInf::_DeleteOrArchive(QOVAAuthHandle auth, QOVABatchJob& job,
                                              bool archive) {
  try {
    QOVASCSSConfig config;
    GetSCSSSConfig(auth, config);
    // Only deletion is limited; a limit below zero counts as zero, so with a limit of -1 even a
    // one-item job returns QOVA_ERR_BATCH_TOO_LARGE.
    if (!archive && job.Items.size() > static_cast<std::size_t>(std::max(0, config.maxBatchDelete)))
      return QOVAError(QOVA_ERR_BATCH_TOO_LARGE);

    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return DeniedWithInfo(auth);
    std::string url;
    // Archive and delete differ only in the discovered link used; both send the same body built by
    // DeletionBody.
    QOVAError lookup = GetSyncResourceURL(auth, archive ? "batchArchive" : "batchDelete", url);
    if (lookup.GetQOVAError() != QOVA_OK) return lookup;

    Properties headers;
    headers.set("Content-type", "application/json");
    // The body is built inside the callback, so it is built again each time Send invokes it.
    QOVAError result = Send(token, headers, nullptr, [&](QOVANetwork& network) {
      return network.Post(DeletionBody(job), url, Properties(), headers);
    });
    if (result.IsError()) return result;
    const JsonHandler json(result.Response());
    // Invalid JSON, archive requests and any status other than 207 return the send result
    // unchanged, with no item codes written.
    if (!json.isValid() || archive || result.StatusCode() != kMultiStatus) return result;
    try {
      ApplyMultiStatus(json.GetValue(), job);
      // Replaces a successful result so the caller knows to read each item's status.
      result = QOVA_ERR_MULTI_STATUS;
    } catch (const std::exception&) {
      result = ParseFailure("Error parsing batch deletion response");
    }
    return result;
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::BatchMove(QOVAAuthHandle auth, const std::string& targetFolder,
                                       QOVABatchJob& job) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return DeniedWithInfo(auth);
    // The move target comes from the sync base, not from a discovered link, so it needs no
    // discovery lookup.
    const std::string url =
        CollapseSlashes(GetSyncBase() + "/api/v1/resources/" + Encoded(targetFolder, true));
    Properties headers;
    headers.set("Content-type", "application/json");
    return Send(token, headers, nullptr, [&](QOVANetwork& network) {
      return network.Post(MoveBody(job), url, Properties(), headers);
    });
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

}  // namespace TavroQOVA
