/*
 * Reads a journal page in one pass over the JSON parser's events, without building a tree.
 * PageBuilder keeps a stack of frames for the containers it reads, plus a pending slot per key
 * saying where that member's value goes. With these it fills a Page of Entry structs whose strings
 * point into text_. Apply turns that Page into QOVAFileObj records by the same steps as the tree
 * reader in QOVAJournalEntryReader, after checking the page's kind against the QOVAJournalRead,
 * applying its quota and moving the read on by its links. ListingContinues repeats Apply's early
 * checks without changing anything. Parse must run before either, and its Page lasts until the
 * next Parse.
 */
#include "syncclient/QOVAJournalPageReader.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "mondrix/Unicode.h"
#include "qova/JsonValue.h"
#include "support/QOVASharedUtils.h"
#include "syncclient/QOVAEventValue.h"
#include "syncclient/QOVAJournalEntryReader.h"

namespace TavroQOVA {
namespace {

// kParseError marks an entry that cannot be read, and kUnreadablePage a page-level member of the
// wrong kind; Apply turns both into Unreadable.
const char kParseError[] = "Journal Parse Error";
const char kUnreadablePage[] = "unreadable journal page";

// Containers a page may open below its root, as JsonHandler allows.
const std::size_t kDepthLimit = 500;

typedef QOVAEventKind Kind;
typedef QOVAEventValue Value;

// The "href" of links.source and links.destination; absent unless every
// step is an object and the href is there.
struct Links {
  // Each href keeps the kind it had in the text, so a non-string href is recorded but fails
  // IsString later.
  Value source;
  Value destination;
};

// A collection, mount or asset-content object.
struct Details {
  Kind kind = Kind::Absent;  // of the object itself
  Links links;
  Value etag, modified, md5, size;
};

// Which of a resource's item members was chosen: the first present of
// "collection", "mount" and "asset", in that order, whatever their kinds.
enum class Item : unsigned char { None, Asset, Mount, Collection };

// The members of one element of "entries"; object is false for an element that is not an object. A
// kind left Absent means the member was not seen.
struct Entry {
  bool object = false;
  Value requestId, created, modification;
  Kind error = Kind::Absent;
  Links errorLinks;
  Value entityId, cause, message;
  Kind resource = Kind::Absent;
  Value id, resourceCreated;
  Item item = Item::None;
  Kind asset = Kind::Absent;
  Details details;  // of the chosen item (an asset's: of its content)
  Kind tags = Kind::Absent;
  std::vector<Value> tagValues;  // the strings among "values"
  Links tagLinks;

  // The Reset functions run when their member's key is read, so a repeated key starts over and its
  // last occurrence is the one used.
  void ResetError() {
    errorLinks = Links();
    entityId = cause = message = Value();
  }
  void ResetResource() {
    id = resourceCreated = Value();
    item = Item::None;
    asset = Kind::Absent;
    details = Details();
    ResetTags();
  }
  void ResetTags() {
    tagValues.clear();
    tagLinks = Links();
  }
};

// A page-level link: the kind of the link member itself, and its href.
struct Link {
  Kind kind = Kind::Absent;
  Value href;
};

}  // namespace

// What the root object held, as the events reported it; its strings point into the reader's text_.
struct QOVAJournalPageReader::Page {
  Value fullListing, userJournal;
  Kind quota = Kind::Absent;
  Value total, used;
  Kind links = Kind::Absent;
  Link next, nextJournal, self;
  Kind entries = Kind::Absent;
  std::vector<Entry> entryList;
};

namespace {

typedef QOVAJournalPageReader::Page Page;

// Turns the parser's events into a Page. Every object the client reads is a
// frame naming what it is; a member's key says where its value goes (the
// pending slot); members and containers of no interest are skipped whole.
class PageBuilder {
 public:
  // Ch and the callbacks below are what rapidjson::Reader expects of a handler.
  typedef char Ch;

  // Read frames never nest deeper than eight (root, entries, entry, resource, asset, details,
  // links, href), because skipped containers push none. frames_ therefore never reallocates.
  explicit PageBuilder(Page& page) : page_(page) { frames_.reserve(16); }

  bool Null() { return Scalar(Kind::Null); }
  bool Bool(bool value) {
    if (!Scalar(Kind::Bool)) return false;
    if (target_) target_->boolean = value;
    return true;
  }
  bool Int(int value) { return Number(value); }
  bool Uint(unsigned value) { return Number(value); }
  // 64-bit integers become doubles; above 2^53 some lose precision.
  bool Int64(std::int64_t value) { return Number(static_cast<double>(value)); }
  bool Uint64(std::uint64_t value) { return Number(static_cast<double>(value)); }
  bool Double(double value) { return Number(value); }
  // Only called with the numbers-as-strings flag, which QOVAParseEvents does not pass.
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }
  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    // A string directly inside tags.values is collected whatever the pending slot holds; values of
    // other kinds there are dropped by Scalar.
    if (skip_ == 0 && !frames_.empty() && frames_.back().context == Context::TagValues) {
      Value value;
      value.kind = Kind::String;
      value.text = text;
      value.size = length;
      frames_.back().entry->tagValues.push_back(value);
      return true;
    }
    if (!Scalar(Kind::String)) return false;
    if (target_) {
      // In-situ parsing hands over pointers into text_, so nothing is copied here.
      target_->text = text;
      target_->size = length;
    }
    return true;
  }

  bool Key(const Ch* key, rapidjson::SizeType length, bool) {
    if (skip_ > 0) return true;
    // Cleared at every key, so a key of no interest leaves no slot and its value is dropped or
    // skipped.
    pending_ = Pending();
    Frame& frame = frames_.back();
    switch (frame.context) {
      case Context::Root:
        RootKey(key, length);
        break;
      case Context::RootLinks:
        if (QOVAKeyIs(key, length, "next"))
          LinkSlot(page_.next);
        else if (QOVAKeyIs(key, length, "nextJournal"))
          LinkSlot(page_.nextJournal);
        else if (QOVAKeyIs(key, length, "self"))
          LinkSlot(page_.self);
        break;
      case Context::Href:
        if (QOVAKeyIs(key, length, "href")) ValueSlot(*frame.value);
        break;
      case Context::Quota:
        if (QOVAKeyIs(key, length, "total"))
          ValueSlot(page_.total);
        else if (QOVAKeyIs(key, length, "used"))
          ValueSlot(page_.used);
        break;
      case Context::Entry:
        EntryKey(*frame.entry, key, length);
        break;
      case Context::Error:
        ErrorKey(*frame.entry, key, length);
        break;
      case Context::Links:
        if (QOVAKeyIs(key, length, "source"))
          HrefSlot(frame.links->source);
        else if (QOVAKeyIs(key, length, "destination"))
          HrefSlot(frame.links->destination);
        break;
      case Context::Resource:
        ResourceKey(*frame.entry, key, length);
        break;
      case Context::Asset:
        // The asset object itself is only a frame; its content fills the entry's details.
        if (QOVAKeyIs(key, length, "content")) {
          frame.entry->details = Details();
          pending_.kind = &frame.entry->details.kind;
          pending_.object = Context::Details;
          pending_.details = &frame.entry->details;
        }
        break;
      case Context::Details:
        DetailsKey(*frame.details, key, length);
        break;
      case Context::Tags:
        if (QOVAKeyIs(key, length, "values")) {
          frame.entry->tagValues.clear();
          pending_.array = Context::TagValues;
          pending_.entry = frame.entry;
        } else if (QOVAKeyIs(key, length, "links")) {
          frame.entry->tagLinks = Links();
          pending_.object = Context::Links;
          pending_.links = &frame.entry->tagLinks;
        }
        break;
      case Context::Entries:
      case Context::TagValues:
        // The parser sends keys only inside objects, and an object under these arrays is either an
        // Entry frame or skipped. This return therefore only stops a parse as a guard.
        return false;  // arrays have no keys
    }
    return true;
  }

  bool StartObject() { return Open(Kind::Object); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  enum class Context : unsigned char {
    Root,
    RootLinks,
    Href,  // an object whose "href" is wanted
    Quota,
    Entries,
    Entry,
    Error,
    Links,
    Resource,
    Asset,
    Details,
    Tags,
    TagValues,
  };

  // Which pointer is set depends on the context: entry for Entry, Error, Resource, Asset, Tags and
  // TagValues; details for Details; links for Links; value for Href. The other contexts use none.
  struct Frame {
    Context context;
    Entry* entry;
    Details* details;
    Links* links;
    Value* value;
  };

  // Where the value of the member named last goes.
  struct Pending {
    Kind* kind = nullptr;            // receives the value's kind
    Value* value = nullptr;          // receives a scalar
    Context object = Context::Root;  // an object value opens this (Root: skipped)
    Context array = Context::Root;   // an array value opens this (Root: skipped)
    Entry* entry = nullptr;
    Details* details = nullptr;
    Links* links = nullptr;
    Value* href = nullptr;
  };

  // A member holding an object or array still gets its kind here, while its payload stays empty
  // and the container is skipped.
  void ValueSlot(Value& value) {
    value = Value();
    pending_.kind = &value.kind;
    pending_.value = &value;
  }
  // An object whose "href" goes to `href`; the object's own kind is not kept.
  void HrefSlot(Value& href) {
    href = Value();
    pending_.object = Context::Href;
    pending_.href = &href;
  }
  void LinkSlot(Link& link) {
    link = Link();
    pending_.kind = &link.kind;
    pending_.object = Context::Href;
    pending_.href = &link.href;
  }

  // Each container member clears what an earlier occurrence of the same key filled in.
  void RootKey(const char* key, rapidjson::SizeType length) {
    if (QOVAKeyIs(key, length, "fullListing")) {
      ValueSlot(page_.fullListing);
    } else if (QOVAKeyIs(key, length, "userJournal")) {
      ValueSlot(page_.userJournal);
    } else if (QOVAKeyIs(key, length, "quota")) {
      page_.total = page_.used = Value();
      pending_.kind = &page_.quota;
      pending_.object = Context::Quota;
    } else if (QOVAKeyIs(key, length, "_links")) {
      page_.next = page_.nextJournal = page_.self = Link();
      pending_.kind = &page_.links;
      pending_.object = Context::RootLinks;
    } else if (QOVAKeyIs(key, length, "entries")) {
      page_.entryList.clear();
      pending_.kind = &page_.entries;
      pending_.array = Context::Entries;
    }
  }

  void EntryKey(Entry& entry, const char* key, rapidjson::SizeType length) {
    if (QOVAKeyIs(key, length, "requestId")) {
      ValueSlot(entry.requestId);
    } else if (QOVAKeyIs(key, length, "created")) {
      ValueSlot(entry.created);
    } else if (QOVAKeyIs(key, length, "modification")) {
      ValueSlot(entry.modification);
    } else if (QOVAKeyIs(key, length, "error")) {
      entry.ResetError();
      pending_.kind = &entry.error;
      pending_.object = Context::Error;
      pending_.entry = &entry;
    } else if (QOVAKeyIs(key, length, "resource")) {
      entry.ResetResource();
      pending_.kind = &entry.resource;
      pending_.object = Context::Resource;
      pending_.entry = &entry;
    }
  }

  void ErrorKey(Entry& entry, const char* key, rapidjson::SizeType length) {
    if (QOVAKeyIs(key, length, "links")) {
      entry.errorLinks = Links();
      pending_.object = Context::Links;
      pending_.links = &entry.errorLinks;
    } else if (QOVAKeyIs(key, length, "entityId")) {
      ValueSlot(entry.entityId);
    } else if (QOVAKeyIs(key, length, "cause")) {
      ValueSlot(entry.cause);
    } else if (QOVAKeyIs(key, length, "message")) {
      ValueSlot(entry.message);
    }
  }

  void ResourceKey(Entry& entry, const char* key, rapidjson::SizeType length) {
    if (QOVAKeyIs(key, length, "id")) {
      ValueSlot(entry.id);
    } else if (QOVAKeyIs(key, length, "created")) {
      ValueSlot(entry.resourceCreated);
    } else if (QOVAKeyIs(key, length, "collection")) {
      ItemSlot(entry, Item::Collection);
    } else if (QOVAKeyIs(key, length, "mount")) {
      ItemSlot(entry, Item::Mount);
    } else if (QOVAKeyIs(key, length, "asset")) {
      ItemSlot(entry, Item::Asset);
    } else if (QOVAKeyIs(key, length, "tags")) {
      entry.ResetTags();
      pending_.kind = &entry.tags;
      pending_.object = Context::Tags;
      pending_.entry = &entry;
    }
  }

  // An item member below one of higher precedence is never looked at.
  void ItemSlot(Entry& entry, Item item) {
    // For a resource {"asset":…,"collection":…}, the asset is read first and then replaced by the
    // collection; in the reverse order the asset is skipped. Either way the collection wins, as in
    // the tree reader's order. A repeated same item starts over.
    if (item < entry.item) return;
    entry.item = item;
    entry.asset = Kind::Absent;
    // Reset so that an earlier item's members cannot mix with this one's.
    entry.details = Details();
    if (item == Item::Asset) {
      pending_.kind = &entry.asset;
      pending_.object = Context::Asset;
      pending_.entry = &entry;
    } else {
      pending_.kind = &entry.details.kind;
      pending_.object = Context::Details;
      pending_.details = &entry.details;
    }
  }

  void DetailsKey(Details& details, const char* key, rapidjson::SizeType length) {
    if (QOVAKeyIs(key, length, "links")) {
      details.links = Links();
      pending_.object = Context::Links;
      pending_.links = &details.links;
    } else if (QOVAKeyIs(key, length, "etag")) {
      ValueSlot(details.etag);
    } else if (QOVAKeyIs(key, length, "modified")) {
      ValueSlot(details.modified);
    } else if (QOVAKeyIs(key, length, "md5")) {
      ValueSlot(details.md5);
    } else if (QOVAKeyIs(key, length, "size")) {
      ValueSlot(details.size);
    }
  }

  bool Number(double value) {
    if (!Scalar(Kind::Number)) return false;
    if (target_) target_->number = value;
    return true;
  }

  // A scalar value; target_ is where its payload goes, if anywhere. False
  // for a document that is a scalar.
  bool Scalar(Kind kind) {
    target_ = nullptr;
    // Both are zero only when the document itself is this scalar.
    if (frames_.empty() && skip_ == 0) return false;
    if (skip_ > 0) return true;
    const Context context = frames_.back().context;
    // A scalar entry gives an Entry with object false, which ReadEntry turns into a record holding
    // only the page's values.
    if (context == Context::Entries) {
      page_.entryList.emplace_back();  // a non-object entry gives an empty record
      return true;
    }
    if (context == Context::TagValues) return true;
    // The kind is kept even for a slot that takes no payload, such as a number given for "quota";
    // target_ is then null and the value is dropped.
    if (pending_.kind) *pending_.kind = kind;
    target_ = pending_.value;
    pending_ = Pending();
    return true;
  }

  bool Open(Kind kind) {
    if (depth_ == 0) {
      if (kind == Kind::Object)
        frames_.push_back(Frame{Context::Root, nullptr, nullptr, nullptr, nullptr});
      else
        ++skip_;  // an array page has none of the members read
      ++depth_;
      return true;
    }
    // depth_ counts the root as 1, so opens succeed up to depth_ 501: the root and 500 containers
    // below it.
    if (depth_ > kDepthLimit) return false;
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Context context = frames_.back().context;
    if (context == Context::Entries) {
      // entryList grows only while Entries is the innermost frame, when no open frame or pending
      // slot points into it. The pointers taken below are to the newest entry and are done with
      // before the list grows again.
      page_.entryList.emplace_back();
      Entry& entry = page_.entryList.back();
      if (kind == Kind::Object) {
        entry.object = true;
        frames_.push_back(Frame{Context::Entry, &entry, nullptr, nullptr, nullptr});
      } else {
        ++skip_;
      }
      return true;
    }
    // Containers inside tags.values are skipped whole.
    if (context == Context::TagValues) {
      ++skip_;
      return true;
    }
    // Copied and cleared first, so the slot serves this one value and members read inside the new
    // container start from a clean slot.
    const Pending pending = pending_;
    pending_ = Pending();
    if (pending.kind) *pending.kind = kind;
    const Context opens = kind == Kind::Object ? pending.object : pending.array;
    if (opens == Context::Root) {
      ++skip_;
      return true;
    }
    frames_.push_back(Frame{opens, pending.entry, pending.details, pending.links, pending.href});
    return true;
  }

  // Skipped containers are always the innermost ones, so a close ends a skipped one before any
  // frame is popped.
  bool Close() {
    --depth_;
    if (skip_ > 0)
      --skip_;
    else
      frames_.pop_back();
    return true;
  }

  Page& page_;
  std::vector<Frame> frames_;  // the open containers that are read, innermost last
  std::size_t depth_ = 0;      // every open container
  std::size_t skip_ = 0;       // open containers being skipped, innermost ones
  Pending pending_;
  // Set by Scalar for the callback that called it, and used right away.
  Value* target_ = nullptr;
};

// --- Records, in the order a member-by-member reading takes ----------------

void SplitLink(const Value& href, QOVAWString& parent, QOVAWString& name) {
  // Kept between calls: a listing splits a link or two per entry, and most
  // links hold no escape, so their text needs no decoding copy.
  thread_local std::string path;
  // UrlDecode replaces path with the decoded text; a link with no '%' is copied as it is.
  if (std::memchr(href.text, '%', href.size) != nullptr)
    UrlDecode(std::string(href.text, href.size), path);
  else
    path.assign(href.text, href.size);
  // One conversion of the whole path: "/" is never part of a longer UTF-8
  // sequence, so splitting afterwards finds the same place.
  QOVAWString whole = mondrix::utility::UTF8to16(path);
  // For "/docs/a.txt", slash is 5, giving the name "a.txt" and the folder "/docs/" with its slash
  // kept.
  const QOVAWString::size_type slash = whole.rfind(u'/');
  if (slash == QOVAWString::npos) {
    parent.assign(1, u'/');
    name = std::move(whole);
  } else {
    // The name is copied out before whole is cut back and moved into parent.
    name.assign(whole, slash + 1, QOVAWString::npos);
    whole.resize(slash + 1);
    parent = std::move(whole);
  }
}

// A non-string leaves text and time as they were; an empty string sets text but not time.
void ReadTime(const Value& value, std::string& text, std::int64_t& time) {
  if (!value.IsString()) return;
  value.AssignTo(text);
  if (!text.empty()) time = QOVASharedUtils::StringTime2PTime(text);
}

void ReadItemDetails(const Details& details, QOVAFileObj& record) {
  // The item must be an object with a string source href, as in the tree reader.
  if (details.kind != Kind::Object || !details.links.source.IsString())
    throw std::invalid_argument(kParseError);
  SplitLink(details.links.source, record.ParentPath, record.Name);
  if (details.links.destination.IsString())
    SplitLink(details.links.destination, record.DestParentPath, record.DestName);
  if (details.etag.IsString()) details.etag.AssignTo(record.ETag);
  ReadTime(details.modified, record.Modified, record.ModifiedTime);
}

void ReadAsset(const Entry& entry, QOVAFileObj& record) {
  const Details& content = entry.details;
  // An asset without an object content, including one with no content member at all, cannot be
  // read.
  if (entry.asset != Kind::Object || content.kind != Kind::Object)
    throw std::invalid_argument(kParseError);
  if (content.md5.IsString()) {
    content.md5.AssignTo(record.MD5);
    record.MD5Present = 1;
  }
  if (content.size.kind != Kind::Absent) {
    // A present size must be a number, so "size": null throws. An absent size is allowed unless
    // the change brings new content.
    if (content.size.kind != Kind::Number) throw std::invalid_argument(kParseError);
    record.Size = syncclient::JournalAssetSize(content.size.number, kParseError);
  } else if (record.ChangeType == QOVAFileObj::CHANGE_CREATED ||
             record.ChangeType == QOVAFileObj::CHANGE_UPDATED) {
    // New content without a size cannot be synchronised.
    throw std::invalid_argument(kParseError);
  }
  ReadItemDetails(content, record);
}

void ReadTags(const Entry& entry, QOVAFileObj& record) {
  // Tags of any other kind are ignored, as in the tree reader.
  if (entry.tags != Kind::Object) return;
  record.Tags.reserve(record.Tags.size() + entry.tagValues.size());
  for (const Value& value : entry.tagValues) record.Tags.emplace_back(value.text, value.size);
  // Since SplitLink always gives a non-empty folder, only an entry with no item read is made a
  // tagged record.
  if (record.Name.empty() && record.ParentPath.empty()) {
    record.Type = QOVAFileObj::FILEOBJ_TAGGED;
    if (entry.tagLinks.source.IsString())
      SplitLink(entry.tagLinks.source, record.ParentPath, record.Name);
  }
}

void ReadErrorEntry(const Entry& entry, QOVAFileObj& record) {
  record.Type = QOVAFileObj::FILEOBJ_ERROR;
  record.ChangeType = QOVAFileObj::CHANGE_REJECTED;
  if (entry.errorLinks.source.IsString())
    SplitLink(entry.errorLinks.source, record.ParentPath, record.Name);
  if (entry.entityId.IsString()) entry.entityId.AssignTo(record.Id);
  if (entry.cause.IsString()) entry.cause.AssignTo(record.ErrorCause);
  if (entry.message.IsString()) entry.message.AssignTo(record.ErrorMessage);
}

void ReadEntry(const Entry& entry, bool fullListing, QOVAFileObj& record) {
  if (entry.requestId.IsString()) entry.requestId.AssignTo(record.RequestId);
  ReadTime(entry.created, record.ChangeTime, record.ChangeTimeValue);
  // A non-object entry stops here with only its origin and journal flag.
  if (!entry.object) return;
  if (!fullListing) {
    // Outside a full listing the word is required and must be a string; an unknown word still
    // passes as CHANGE_NONE.
    if (!entry.modification.IsString()) throw std::invalid_argument(kParseError);
    entry.modification.AssignTo(record.Modification);
    record.ChangeType = QOVAJournalEntryReader::ChangeTypeOf(record.Modification);
  }
  // An error member of another kind is ignored, and the resource is then required.
  if (entry.error == Kind::Object) {
    ReadErrorEntry(entry, record);
    return;
  }
  if (entry.resource != Kind::Object || !entry.id.IsString())
    throw std::invalid_argument(kParseError);
  entry.id.AssignTo(record.Id);
  ReadTime(entry.resourceCreated, record.Created, record.CreatedTime);
  switch (entry.item) {
    case Item::Collection:
      record.Type = QOVAFileObj::FILEOBJ_COLLECTION;
      ReadItemDetails(entry.details, record);
      break;
    case Item::Mount:
      record.Type = QOVAFileObj::FILEOBJ_MOUNT;
      ReadItemDetails(entry.details, record);
      break;
    case Item::Asset:
      ReadAsset(entry, record);
      break;
    case Item::None:
      break;
  }
  ReadTags(entry, record);
}

bool PageBool(const Value& value) {
  // Absent counts as false. Any kind other than a boolean, such as the string "true", makes the
  // page unreadable.
  if (value.kind == Kind::Absent) return false;
  if (value.kind != Kind::Bool) throw std::invalid_argument(kUnreadablePage);
  return value.boolean;
}

// A link object's "href", which must then be a string; false when the link
// is absent or not an object.
bool LinkHref(const Link& link, std::string& href) {
  if (link.kind != Kind::Object) return false;
  if (!link.href.IsString()) throw std::invalid_argument(kUnreadablePage);
  link.href.AssignTo(href);
  return true;
}

// Members of other kinds, and absent ones, are left out of the object.
void AddQuotaMember(JsonValue& quota, const char* key, const Value& value) {
  if (value.kind == Kind::Number)
    quota[key] = JsonValue(value.number);
  else if (value.kind == Kind::String)
    quota[key] = JsonValue(std::string(value.text, value.size));
}

}  // namespace

QOVAJournalPageReader::QOVAJournalPageReader() = default;
QOVAJournalPageReader::~QOVAJournalPageReader() = default;

bool QOVAJournalPageReader::Parse(const std::string& body) {
  // A fresh page, but with the previous page's entry storage: a reader used
  // for page after page then grows it once.
  std::vector<Entry> entries;
  // page_ is empty before the first Parse.
  if (page_) {
    entries.swap(page_->entryList);
    entries.clear();
  }
  page_.reset(new Page());
  page_->entryList.swap(entries);
  PageBuilder builder(*page_);
  // The Page's strings point into text_, so they hold until the next Parse. On false, the Page
  // keeps what was read before the failure.
  return QOVAParseEvents(body, text_, builder);
}

QOVAJournalPageOutcome QOVAJournalPageReader::Apply(QOVAJournalRead& read,
                                                    QOVAFileObjList& changes) {
  const Page& page = *page_;
  bool more = false;
  try {
    const bool pageFull = PageBool(page.fullListing);
    const bool pageUser = PageBool(page.userJournal);
    // Nothing has changed yet when the kinds differ, so the list and the read are left as they
    // were.
    if (!read.SameKind(pageFull, pageUser)) return QOVAJournalPageOutcome::OtherKind;
    // From here on, a failure leaves these flags, and any quota, already applied to the list.
    changes.FullListing = pageFull;
    changes.NotUserJournal = !pageUser;
    // A quota member that is present but not an object is passed on as a null value.
    if (page.quota != Kind::Absent) {
      // Two members at most: the conversion of text quota values stays
      // JsonValue's own.
      JsonValue quota(page.quota == Kind::Object ? JsonValue::ObjectType : JsonValue::NullType);
      if (page.quota == Kind::Object) {
        AddQuotaMember(quota, "total", page.total);
        AddQuotaMember(quota, "used", page.used);
      }
      syncclient::ApplyJournalQuota(quota, changes);
    }

    // _links must be an object, even on a page with no next link.
    if (page.links != Kind::Object) throw std::invalid_argument(kUnreadablePage);
    std::string href;
    // next wins over nextJournal: it moves the read to that link and gives More. nextJournal only
    // sets NextPosition, and the outcome stays Last.
    if (LinkHref(page.next, href)) {
      read.Url = href;
      read.Position = href;
      read.NextPosition = href;
      more = true;
    } else if (LinkHref(page.nextJournal, href)) {
      read.NextPosition = href;
    }
    std::string origin;
    // Without a self link, every record gets an empty origin.
    if (LinkHref(page.self, href)) origin = syncclient::JournalOrigin(href);

    // An entries member of another kind, or none at all, adds no records and is not an error.
    if (page.entries == Kind::Array) {
      const std::size_t needed = changes.size() + page.entryList.size();
      // Grown geometrically: a read of many pages copies its records a few
      // times at most.
      if (needed > changes.capacity()) changes.reserve(std::max(needed, 2 * changes.capacity()));
      for (const Entry& entry : page.entryList) {
        // Built in place: a record is never copied into the list.
        changes.emplace_back();
        QOVAFileObj& record = changes.back();
        record.Origin = origin;
        record.NotUserJournal = !pageUser;
        try {
          ReadEntry(entry, pageFull, record);
        } catch (...) {
          // Only the failing record is removed. Those of this page appended before it stay, along
          // with the link changes to read, and the outcome is Unreadable.
          changes.pop_back();
          throw;
        }
      }
    }
  } catch (const std::exception&) {
    return QOVAJournalPageOutcome::Unreadable;
  }
  return more ? QOVAJournalPageOutcome::More : QOVAJournalPageOutcome::Last;
}

bool QOVAJournalPageReader::ListingContinues(const QOVAJournalRead& read, std::string& next,
                                             std::size_t& records) const {
  // False before any Parse.
  if (!page_) return false;
  const Page& page = *page_;
  // Apply's checks before the entries, in its order, without its changes.
  try {
    const bool pageFull = PageBool(page.fullListing);
    const bool pageUser = PageBool(page.userJournal);
    // Only a full-listing page continues. On the first page its user flag is not checked; later
    // pages must match the read's kind.
    if (!pageFull || (!read.FirstPage && (!read.FullListing || pageUser != read.UserJournal)))
      return false;
    // Stricter than Apply, which passes such a quota on as null: here any present quota that is
    // not an object ends the listing.
    if (page.quota != Kind::Absent && page.quota != Kind::Object) return false;
    if (page.links != Kind::Object || !LinkHref(page.next, next)) return false;
    std::string self;
    // Read only for its throw: a self object with no string href ends the listing, as it would
    // make Apply fail.
    LinkHref(page.self, self);
  } catch (const std::exception&) {
    return false;
  }
  // Counts every element, non-objects too, since Apply makes a record of each.
  records = page.entries == Kind::Array ? page.entryList.size() : 0;
  return true;
}

}  // namespace TavroQOVA
