// Single-resource operations: existence, information, listings, folder
// creation, deletion, renaming and moving.

#include <cmath>
#include <exception>

#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"
#include "qova/JsonHandler.h"
#include "qova/Properties.h"
#include "qova/QOVANetwork.h"
#include "qova/QOVASyncServerInf.h"
#include "support/QOVASharedUtils.h"
#include "syncclient/QOVAListingReader.h"
#include "syncclient/QOVASyncSupport.h"

namespace TavroQOVA {
namespace {

using mondrix::utility::UTF8to16;
using namespace syncclient;

// Used both as the Accept of AssetInfo and as the Content-Type of MakeCollection.
const char kResourceType[] = "application/vnd.corvalo.resource+json";
// The description handed to every Required check on a resource answer.
const char kUnreadable[] = "unreadable resource";

// Both slash kinds end a collection's self link in AssetInfo.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Splits at the last "/": false when there is none.
bool SplitAtLastSlash(const std::string& path, std::string& folder, std::string& name) {
  // Only '/' counts here, unlike IsSeparator. For "a/b/c" the folder is "a/b" and the name "c";
  // for "/top" the folder is empty and the name "top".
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  folder = path.substr(0, slash);
  name = path.substr(slash + 1);
  return true;
}

// Size and digest where the answer carries them (listings and resource
// bodies of assets do); left unset otherwise, a malformed value included.
void OptionalContent(const JsonValue& element, QOVAFileObj& record) {
  // MD5Present is set only when OptionalString reports an "md5" member, so an absent digest cannot
  // be taken for an empty one.
  if (OptionalString(element, "md5", record.MD5)) record.MD5Present = 1;
  const JsonValue* size = Member(element, "size");
  // The bounds keep the cast defined: a NaN, an infinity, a negative value, or anything at or
  // above 9.2e18 (just under the int64 maximum) leaves Size as it was.
  if (size && size->GetType() == JsonValue::NumberType && std::isfinite(size->GetNumber()) &&
      size->GetNumber() >= 0 && size->GetNumber() < 9.2e18)
    record.Size = static_cast<std::int64_t>(size->GetNumber());
}

// Builds {"action":"move","resources":[{"sourcePathHref":…,"destinationNameHref":…}]} for one
// resource, with the source as a full server path and the destination as a bare name.
std::string MoveBody(const std::string& sourcePath, const std::string& destinationName) {
  JsonValue item(JsonValue::ObjectType);
  item["sourcePathHref"] = JsonValue(Encoded(sourcePath, true));
  item["destinationNameHref"] = JsonValue(Encoded(destinationName, false));
  JsonValue body(JsonValue::ObjectType);
  body["action"] = JsonValue("move");
  body["resources"] = JsonValue(std::vector<JsonValue>{item});
  std::string text;
  JsonHandler::JsonEncode(body, text);
  return text;
}

}  // namespace

QOVAError QOVASyncServerInf::AssetExists(QOVAAuthHandle auth, const std::string& folder,
                                         const std::string& name) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    // Only the status of a HEAD decides: Send's result is returned as is, and no body is read.
    const std::string url = ResourceURL(auth, MakeServerPath(folder, name), false);
    Properties headers;
    headers.set("Accept", "*/*");
    return Send(token, headers, nullptr,
                [&](QOVANetwork& network) { return network.Head(url, Properties(), headers); });
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::AssetInfo(QOVAAuthHandle auth, const std::string& folder,
                                       const std::string& name, QOVAFileObj& info) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    const std::string url = ResourceURL(auth, MakeServerPath(folder, name), false);
    Properties headers;
    headers.set("Accept", kResourceType);
    QOVAError result = Send(token, headers, nullptr, [&](QOVANetwork& network) {
      return network.Get(url, Properties(), headers);
    });
    if (result.IsError()) return result;
    try {
      const JsonHandler json(result.Response());
      // An unreadable answer is a failure, not an asset without properties.
      if (!json.isValid()) return ParseFailure("Error parsing asset info response");
      {
        const JsonValue& root = json.GetValue();
        OptionalString(root, "entityTag", info.ETag);
        OptionalContent(root, info);
        // Of the fields read here, only "modified" is required: if it is absent or not a string,
        // Required throws and the catch returns a parse failure. The entity tag, digest and size
        // are optional.
        info.Modified = Required(root, "modified", JsonValue::StringType, kUnreadable).GetString();
        // An empty modified string leaves the modification time, type, name and parent as the
        // caller passed them.
        if (!info.Modified.empty()) {
          info.ModifiedTime = QOVASharedUtils::StringTime2PTime(info.Modified);
          const JsonValue& links = Required(root, "_links", JsonValue::ObjectType, kUnreadable);
          const JsonValue& self = Required(links, "self", JsonValue::ObjectType, kUnreadable);
          std::string href = Required(self, "href", JsonValue::StringType, kUnreadable).GetString();
          // Worked example: a self href of ".../Docs/Sub/" ends in a separator, so it is a
          // collection; the trailing separator is dropped and the name becomes "Sub". An href of
          // ".../Docs/a.txt" gives an asset named "a.txt". An href without '/' becomes the whole
          // name, and ParentPath is left untouched.
          const bool collection = !href.empty() && IsSeparator(href.back());
          info.Type = collection ? QOVAFileObj::FILEOBJ_COLLECTION : QOVAFileObj::FILEOBJ_ASSET;
          if (collection) href.pop_back();
          const std::string::size_type slash = href.rfind('/');
          info.Name = UTF8to16(slash == std::string::npos ? href : href.substr(slash + 1));
          if (slash != std::string::npos) info.ParentPath = UTF8to16(folder);
        }
      }
    } catch (const std::exception&) {
      result = ParseFailure("Error parsing asset info response");
    }
    return result;
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::ListCollection(QOVAAuthHandle auth, const std::string& folder,
                                            QOVAFileObjList& items, std::string& etag,
                                            bool recursive) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    // The listing form of the URL, built by ResourceURL with the same mount translation.
    const std::string url = ResourceURL(auth, folder, true);
    Properties headers;
    headers.set("Accept", "application/hal+json");
    QOVAError result = Send(token, headers, nullptr, [&](QOVANetwork& network) {
      return network.Get(url, Properties(), headers);
    });
    if (result.IsError()) return result;
    QOVAListingReader listing;
    // A listing that cannot be read is not an empty folder: a caller that
    // took it as one would delete its local copies.
    if (!listing.Parse(result.Response()))
      return ParseFailure("Error parsing collection listing response");
    try {
      // Without an ETag header in the answer, the caller's etag is left unchanged.
      if (result.Header().has("ETag", true)) etag = result.Header().get("ETag", "", true);
      QOVAError nested(QOVA_OK);
      // Entries are addressed by index rather than by reference, because the nested call appends
      // to this same list and may move its elements. Each child's listing lands in items after its
      // parent's entries, and the child's ETag is stored on its own entry.
      listing.Read(folder, items, [&](std::size_t index) {
        if (!recursive) return true;
        const std::string child =
            folder + "/" + mondrix::utility::UTF16toUTF8String(items[index].Name);
        std::string childTag;
        nested = ListCollection(auth, child, items, childTag, true);
        items[index].ETag = childTag;
        // The nested result is kept outside the callback, and a failure makes the callback return
        // false.
        return nested.GetQOVAError() == QOVA_OK;
      });
      // A failed nested listing's error replaces the result; whatever was already appended to
      // items stays there.
      if (nested.GetQOVAError() != QOVA_OK) return nested;
    } catch (const std::exception&) {
      result = ParseFailure("Error parsing collection listing response");
    }
    return result;
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::MakeCollection(QOVAAuthHandle auth, const std::string& parent,
                                            const std::string& name, QOVAProgressCallback, void*) {
  try {
    std::string token, unused;
    // Of the operations here, only this one reports a failed authentication through
    // DeniedWithInfo, which attaches the auth adapter's info string to the error.
    if (!ValidateAndAuthenticate(auth, token, unused)) return DeniedWithInfo(auth);
    const std::string url = ResourceURL(auth, MakeServerPath(parent, name), false);
    Properties headers;
    headers.set("Content-Type", kResourceType);
    // A PUT with no body; the resource type as Content-Type asks for a collection at the new path.
    return Send(token, headers, nullptr,
                [&](QOVANetwork& network) { return network.Put(url, Properties(), headers); });
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::RemoveAsset(QOVAAuthHandle auth, const std::string& folder,
                                         const std::string& name, const std::string& etag,
                                         QOVAProgressCallback, void*) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    const std::string url = ResourceURL(auth, MakeServerPath(folder, name), false);
    Properties headers;
    // Under HTTP's If-Match rules, the delete applies only while the resource still has this
    // entity tag.
    headers.set("If-Match", QuoteETag(etag));
    return Send(token, headers, nullptr,
                [&](QOVANetwork& network) { return network.Delete(url, Properties(), headers); });
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::RemoveCollection(QOVAAuthHandle auth, const std::string& folder,
                                              const std::string& etag, QOVAProgressCallback,
                                              void*) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    // The folder path goes to ResourceURL as given, without MakeServerPath.
    const std::string url = ResourceURL(auth, folder, false);
    Properties headers;
    headers.set("If-Match", QuoteETag(etag));
    headers.set("Content-Type", "application/json");
    return Send(token, headers, nullptr,
                [&](QOVANetwork& network) { return network.Delete(url, Properties(), headers); });
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

QOVAError QOVASyncServerInf::MoveAsset(QOVAAuthHandle auth, const std::string& sourceFolder,
                                       const std::string& sourceName,
                                       const std::string& destinationFolder,
                                       const std::string& destinationName, QOVAProgressCallback,
                                       void*) {
  // The progress callback and its context are not passed on; _MoveAsset reports only the final
  // result.
  return _MoveAsset(auth, sourceFolder, sourceName, destinationFolder, destinationName);
}

QOVAError QOVASyncServerInf::RenameAsset(QOVAAuthHandle auth, const std::string& folder,
                                         const std::string& name, const std::string& newName,
                                         QOVAProgressCallback progress, void* context) {
  // A rename is a move into the same folder under the new name.
  return MoveAsset(auth, folder, name, folder, newName, progress, context);
}

QOVAError QOVASyncServerInf::MoveCollection(QOVAAuthHandle auth, const std::string& folder,
                                            const std::string& newFolder, QOVAProgressCallback,
                                            void*) {
  std::string sourceFolder, sourceName, destinationFolder, destinationName;
  // Worked example: "Docs/Old" to "Archive/New" gives source folder "Docs", name "Old",
  // destination folder "Archive", name "New". A path with no '/' at all, such as "Old", is
  // rejected as an invalid parameter.
  if (!SplitAtLastSlash(folder, sourceFolder, sourceName) ||
      !SplitAtLastSlash(newFolder, destinationFolder, destinationName))
    return QOVAError(QOVA_ERR_INVALID_PARAM);
  return _MoveAsset(auth, sourceFolder, sourceName, destinationFolder, destinationName);
}

QOVAError QOVASyncServerInf::RenameCollection(QOVAAuthHandle auth, const std::string& folder,
                                              const std::string& newFolder, QOVAProgressCallback,
                                              void*) {
  // Only the new path's last component is used: renaming "Docs/Old" to "Other/New" yields
  // "Docs/New", because the folder part of newFolder is ignored.
  std::string parent, name, ignored, newName;
  if (!SplitAtLastSlash(folder, parent, name) || !SplitAtLastSlash(newFolder, ignored, newName))
    return QOVAError(QOVA_ERR_INVALID_PARAM);
  return _MoveAsset(auth, parent, name, parent, newName);
}

QOVAError QOVASyncServerInf::_MoveAsset(QOVAAuthHandle auth, const std::string& sourceFolder,
                                        const std::string& sourceName,
                                        const std::string& destinationFolder,
                                        const std::string& destinationName) {
  try {
    std::string token, unused;
    if (!ValidateAndAuthenticate(auth, token, unused)) return QOVAError(QOVA_ERR_UNAUTHORIZED);
    // The POST targets the destination folder, built straight from the sync base; unlike
    // ResourceURL, it does no mount translation.
    const std::string url =
        CollapseSlashes(GetSyncBase() + "api/v1/resources/" + Encoded(destinationFolder, true));
    const std::string body = MoveBody(MakeServerPath(sourceFolder, sourceName), destinationName);
    Properties headers;
    headers.set("Content-type", "application/json");
    return Send(token, headers, nullptr, [&](QOVANetwork& network) {
      return network.Post(body, url, Properties(), headers);
    });
  } catch (...) {
    return QOVAError(QOVA_ERR_EXCEPTION);
  }
}

}  // namespace TavroQOVA
