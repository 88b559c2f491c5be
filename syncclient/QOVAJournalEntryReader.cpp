/*
 * Reads the entries of a parsed journal page, a JsonValue tree, into QOVAFileObj records.
 * ReadEntries makes one record per array element and gives it the page's origin and journal flag.
 * ReadEntry then reads the entry's times and change word, followed by either its error object or
 * its resource. A resource's collection, mount or asset goes through ReadItemDetails, and its tags
 * through ReadTags; link texts become folder and name through SplitLink. A missing required member
 * throws std::invalid_argument with kParseError.
 */
#include "syncclient/QOVAJournalEntryReader.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "mondrix/Unicode.h"
#include "qova/JsonValue.h"
#include "support/QOVASharedUtils.h"
#include "syncclient/QOVAJournalRead.h"
#include "syncclient/QOVASyncSupport.h"

namespace TavroQOVA {
namespace {

using mondrix::utility::UTF8to16;
using namespace syncclient;

// One message for every failure raised here; the page reader uses the same text.
const char kParseError[] = "Journal Parse Error";

// object.links.<which>.href; raises when required and missing.
bool ReadLink(const JsonValue& object, const char* which, bool required, std::string& href) {
  const JsonValue* links = Member(object, "links");
  const JsonValue* link = links ? Member(*links, which) : nullptr;
  const JsonValue* text = link ? Member(*link, "href") : nullptr;
  // An href that is not a string counts as missing, just like an absent links, link or href
  // member. When the link is not required, href is left as it was.
  if (!text || text->GetType() != JsonValue::StringType) {
    if (required) throw std::invalid_argument(kParseError);
    return false;
  }
  href = text->GetString();
  return true;
}

// The members of a collection, mount or asset-content object.
void ReadItemDetails(const JsonValue& details, QOVAFileObj& record) {
  if (details.GetType() != JsonValue::ObjectType) throw std::invalid_argument(kParseError);
  std::string href;
  // The source link is required. SplitLink never leaves the folder empty, which ReadTags relies
  // on.
  ReadLink(details, "source", true, href);
  QOVAJournalEntryReader::SplitLink(href, record.ParentPath, record.Name);
  // href is reused, but it is only overwritten, and split, when a destination is found.
  if (ReadLink(details, "destination", false, href))
    QOVAJournalEntryReader::SplitLink(href, record.DestParentPath, record.DestName);
  OptionalString(details, "etag", record.ETag);
  // An empty modified text is kept, but ModifiedTime is left as it was.
  if (OptionalString(details, "modified", record.Modified) && !record.Modified.empty())
    record.ModifiedTime = QOVASharedUtils::StringTime2PTime(record.Modified);
}

void ReadAsset(const JsonValue& asset, QOVAFileObj& record) {
  const JsonValue& content = Required(asset, "content", JsonValue::ObjectType, kParseError);
  if (OptionalString(content, "md5", record.MD5)) record.MD5Present = 1;
  const JsonValue* size = Member(content, "size");
  if (size) {
    if (size->GetType() != JsonValue::NumberType) throw std::invalid_argument(kParseError);
    record.Size = JournalAssetSize(size->GetNumber(), kParseError);
  } else if (record.ChangeType == QOVAFileObj::CHANGE_CREATED ||
             record.ChangeType == QOVAFileObj::CHANGE_UPDATED) {
    // New content without a size cannot be synchronised.
    throw std::invalid_argument(kParseError);
  }
  // ReadEntry has already set ChangeType from the modification word before this runs; on a full
  // listing it keeps the record's default.
  ReadItemDetails(content, record);
}

void ReadTags(const JsonValue& resource, QOVAFileObj& record) {
  const JsonValue* tags = Member(resource, "tags");
  if (!tags || tags->GetType() != JsonValue::ObjectType) return;
  const JsonValue* values = Member(*tags, "values");
  if (values && values->GetType() == JsonValue::ArrayType) {
    for (const JsonValue& value : values->GetList())
      if (value.GetType() == JsonValue::StringType) record.Tags.push_back(value.GetString());
  }
  // Since SplitLink never leaves the folder empty, this holds only when no collection, mount or
  // asset was read. The record then becomes a tagged one, located by the tags' own source link if
  // there is one.
  if (record.Name.empty() && record.ParentPath.empty()) {
    record.Type = QOVAFileObj::FILEOBJ_TAGGED;
    std::string href;
    if (ReadLink(*tags, "source", false, href))
      QOVAJournalEntryReader::SplitLink(href, record.ParentPath, record.Name);
  }
}

void ReadErrorEntry(const JsonValue& error, QOVAFileObj& record) {
  record.Type = QOVAFileObj::FILEOBJ_ERROR;
  // An error entry is always a rejection, whatever its modification word said.
  record.ChangeType = QOVAFileObj::CHANGE_REJECTED;
  std::string href;
  if (ReadLink(error, "source", false, href)) {
    QOVAJournalEntryReader::SplitLink(href, record.ParentPath, record.Name);
  }
  OptionalString(error, "entityId", record.Id);
  OptionalString(error, "cause", record.ErrorCause);
  OptionalString(error, "message", record.ErrorMessage);
}

void ReadEntry(const JsonValue& entry, const QOVAJournalEntryReader::Page& page,
               QOVAFileObj& record) {
  OptionalString(entry, "requestId", record.RequestId);
  if (OptionalString(entry, "created", record.ChangeTime) && !record.ChangeTime.empty())
    record.ChangeTimeValue = QOVASharedUtils::StringTime2PTime(record.ChangeTime);
  // A non-object entry keeps only the page's values and what the two reads above gave.
  if (entry.GetType() != JsonValue::ObjectType) return;
  if (!page.FullListing) {
    record.Modification =
        Required(entry, "modification", JsonValue::StringType, kParseError).GetString();
    // An unknown word gives CHANGE_NONE, not an error.
    record.ChangeType = QOVAJournalEntryReader::ChangeTypeOf(record.Modification);
  }
  // An error object wins over the resource, which is then not required; an error member of another
  // kind is ignored.
  const JsonValue* error = Member(entry, "error");
  if (error && error->GetType() == JsonValue::ObjectType) {
    ReadErrorEntry(*error, record);
    return;
  }
  const JsonValue& resource = Required(entry, "resource", JsonValue::ObjectType, kParseError);
  record.Id = Required(resource, "id", JsonValue::StringType, kParseError).GetString();
  if (OptionalString(resource, "created", record.Created) && !record.Created.empty())
    record.CreatedTime = QOVASharedUtils::StringTime2PTime(record.Created);
  // Only the first present of collection, mount and asset is read. An asset sets no Type here.
  if (const JsonValue* collection = Member(resource, "collection")) {
    record.Type = QOVAFileObj::FILEOBJ_COLLECTION;
    ReadItemDetails(*collection, record);
  } else if (const JsonValue* mount = Member(resource, "mount")) {
    record.Type = QOVAFileObj::FILEOBJ_MOUNT;
    ReadItemDetails(*mount, record);
  } else if (const JsonValue* asset = Member(resource, "asset")) {
    ReadAsset(*asset, record);
  }
  ReadTags(resource, record);
}

}  // namespace

// Exact, case-sensitive lookup; the table is built once, on the first call.
int QOVAJournalEntryReader::ChangeTypeOf(const std::string& word) {
  static const std::map<std::string, int> kWords = {
      {"created", QOVAFileObj::CHANGE_CREATED}, {"deleted", QOVAFileObj::CHANGE_DELETED},
      {"updated", QOVAFileObj::CHANGE_UPDATED}, {"updated_tags", QOVAFileObj::CHANGE_TAGS_UPDATED},
      {"moved", QOVAFileObj::CHANGE_MOVED},     {"rejected", QOVAFileObj::CHANGE_REJECTED}};
  const auto found = kWords.find(word);
  return found == kWords.end() ? QOVAFileObj::CHANGE_NONE : found->second;
}

// For example, "/docs/report.txt" gives "/docs/" and "report.txt", "notes" gives "/" and "notes",
// and "/docs/" gives "/docs/" and an empty name.
void QOVAJournalEntryReader::SplitLink(const std::string& href, QOVAWString& parent,
                                       QOVAWString& name) {
  const std::string path = Decoded(href);
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent = UTF8to16(std::string("/"));
    name = UTF8to16(path);
  } else {
    parent = UTF8to16(path.substr(0, slash + 1));
    name = UTF8to16(path.substr(slash + 1));
  }
}

void QOVAJournalEntryReader::ReadEntries(const JsonValue& entries, const Page& page,
                                         QOVAFileObjList& records) {
  for (const JsonValue& entry : entries.GetList()) {
    QOVAFileObj record;
    record.Origin = page.Origin;
    record.NotUserJournal = page.NotUserJournal;
    // A record is appended only after its whole entry was read, so a throw leaves no partial
    // record.
    ReadEntry(entry, page, record);
    records.push_back(std::move(record));
  }
}

}  // namespace TavroQOVA
