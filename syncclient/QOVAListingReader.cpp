/*
 * Reads a folder listing into QOVAFileObj records in two ways. QOVAListingReader::Parse feeds the
 * parser's events to a ListingBuilder, which keeps only the "assets" and "sub_collections" arrays
 * of the root object and six members of each object element. Read then turns what was kept into
 * records, assets first. QOVAListingTreeReader builds the same records from a JsonHandler tree. In
 * both, Read needs an earlier Parse that returned true. An element without a string "id" and
 * "name" ends the reading with std::invalid_argument.
 */
#include "syncclient/QOVAListingReader.h"

#include <rapidjson/reader.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "mondrix/Unicode.h"
#include "qova/JsonHandler.h"
#include "syncclient/QOVAEventValue.h"
#include "syncclient/QOVASyncSupport.h"

namespace TavroQOVA {
namespace {

using mondrix::utility::UTF8to16;

const char kUnreadable[] = "unreadable resource";
// Containers a listing may open below its root, as JsonHandler allows.
const std::size_t kDepthLimit = 500;

typedef QOVAEventKind Kind;
typedef QOVAEventValue Value;

// What the builder kept of one element: for each member, its kind, plus the text pointer and
// length for a string or the value for a number. A member that never appeared keeps a default
// Value.
struct Element {
  Value id, name, entityTag, modified, md5, size;
};

}  // namespace

// assets and collections record what the root member held. Absent means it was missing, Array
// means its object elements are in the list, and any other kind makes Read throw.
struct QOVAListingReader::Listing {
  Kind assets = Kind::Absent;
  std::vector<Element> assetList;  // the object elements
  Kind collections = Kind::Absent;
  std::vector<Element> collectionList;
};

namespace {

// Turns the parser's events into a Listing: the root object, its two arrays
// and their object elements are read; everything else is skipped whole.
class ListingBuilder {
 public:
  typedef char Ch;

  explicit ListingBuilder(QOVAListingReader::Listing& listing) : listing_(listing) {}

  bool Null() { return Scalar(Kind::Null); }
  bool Bool(bool) { return Scalar(Kind::Bool); }
  bool Int(int value) { return Number(value); }
  bool Uint(unsigned value) { return Number(value); }
  // 64-bit integers become doubles, so sizes above 2^53 lose low digits before ReadElement checks
  // them.
  bool Int64(std::int64_t value) { return Number(static_cast<double>(value)); }
  bool Uint64(std::uint64_t value) { return Number(static_cast<double>(value)); }
  bool Double(double value) { return Number(value); }
  // Returning false stops the parse, so raw-number events make Parse fail.
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }
  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    if (!Scalar(Kind::String)) return false;
    if (target_) {
      target_->text = text;
      target_->size = length;
    }
    return true;
  }

  bool Key(const Ch* key, rapidjson::SizeType length, bool) {
    // Each key starts with no pending slot. Otherwise the value of an unknown member would land in
    // the slot of the member before it.
    pendingValue_ = nullptr;
    pendingList_ = nullptr;
    if (skip_ > 0) return true;
    if (state_ == State::Root) {
      if (QOVAKeyIs(key, length, "assets")) {
        // A repeated "assets" member drops the elements of the earlier one, so the last occurrence
        // counts.
        listing_.assetList.clear();
        listing_.assets = Kind::Absent;
        pendingKind_ = &listing_.assets;
        pendingList_ = &listing_.assetList;
      } else if (QOVAKeyIs(key, length, "sub_collections")) {
        listing_.collectionList.clear();
        pendingKind_ = &listing_.collections;
        pendingList_ = &listing_.collectionList;
      } else {
        pendingKind_ = nullptr;
      }
      return true;
    }
    // Keys only reach this point inside an element object. Arrays have no keys and skipped
    // containers returned above, so list_ has a back element.
    Element& element = list_->back();
    Value* slot = nullptr;
    if (QOVAKeyIs(key, length, "id"))
      slot = &element.id;
    else if (QOVAKeyIs(key, length, "name"))
      slot = &element.name;
    else if (QOVAKeyIs(key, length, "entityTag"))
      slot = &element.entityTag;
    else if (QOVAKeyIs(key, length, "modified"))
      slot = &element.modified;
    else if (QOVAKeyIs(key, length, "md5"))
      slot = &element.md5;
    else if (QOVAKeyIs(key, length, "size"))
      slot = &element.size;
    if (slot) *slot = Value();
    pendingValue_ = slot;
    return true;
  }

  bool StartObject() { return Open(Kind::Object); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  enum class State : unsigned char { Outside, Root, Elements, Element };

  bool Number(double value) {
    if (!Scalar(Kind::Number)) return false;
    if (target_) target_->number = value;
    return true;
  }

  bool Scalar(Kind kind) {
    target_ = nullptr;
    if (depth_ == 0) return false;  // a document that is a scalar
    // Scalars directly inside a list array are not elements and are ignored, as are scalars inside
    // skipped containers.
    if (skip_ > 0 || state_ == State::Elements) return true;
    if (state_ == State::Root) {
      // A scalar "assets" or "sub_collections" records its kind, which makes Read throw later. Any
      // other root scalar is dropped.
      if (pendingList_) *pendingKind_ = kind;
    } else if (pendingValue_) {
      pendingValue_->kind = kind;
      // target_ lets String and Number store the value in the slot whose kind was just set.
      target_ = pendingValue_;
    }
    pendingValue_ = nullptr;
    pendingList_ = nullptr;
    return true;
  }

  bool Open(Kind kind) {
    // The check comes before the increment, so the root plus 500 nested containers pass, and one
    // more makes Parse fail.
    if (depth_ > kDepthLimit) return false;
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (state_) {
      case State::Outside:
        // A root that is an array is skipped whole, which leaves both kinds Absent, so Read adds
        // nothing.
        if (kind == Kind::Object)
          state_ = State::Root;
        else
          ++skip_;
        return true;
      case State::Root:
        // A container as "assets" or "sub_collections" records its kind. Only an array is entered;
        // an object there is skipped and later makes Read throw.
        if (pendingList_) *pendingKind_ = kind;
        if (pendingList_ && kind == Kind::Array) {
          list_ = pendingList_;
          state_ = State::Elements;
        } else {
          ++skip_;
        }
        pendingList_ = nullptr;
        return true;
      case State::Elements:
        if (kind == Kind::Object) {
          list_->emplace_back();
          state_ = State::Element;
        } else {
          ++skip_;
        }
        return true;
      case State::Element:
        // A container as a known member records its kind, so that member's string check fails
        // later. Its contents are skipped.
        if (pendingValue_) pendingValue_->kind = kind;
        pendingValue_ = nullptr;
        ++skip_;
        return true;
    }
    return false;
  }

  bool Close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // Leaving an element returns to its array, leaving an array returns to the root object, and
    // leaving the root ends the reading.
    if (state_ == State::Element)
      state_ = State::Elements;
    else if (state_ == State::Elements)
      state_ = State::Root;
    else
      state_ = State::Outside;
    return true;
  }

  QOVAListingReader::Listing& listing_;
  State state_ = State::Outside;
  std::size_t depth_ = 0;  // every open container
  std::size_t skip_ = 0;   // open containers being skipped, innermost ones
  std::vector<Element>* list_ = nullptr;
  // pendingKind_ and pendingList_ point at the Listing fields for the root member whose key came
  // last. pendingList_ is cleared once that member's value begins.
  Kind* pendingKind_ = nullptr;
  std::vector<Element>* pendingList_ = nullptr;  // set while a root array member is pending
  Value* pendingValue_ = nullptr;
  Value* target_ = nullptr;
};

void ReadElement(const Element& element, const QOVAWString& folder, QOVAFileObj::FILEOBJTYPE type,
                 QOVAFileObj& record) {
  record.Type = type;
  // Without a string id and name the element is unreadable. Type is already set, but ReadElements
  // removes the record.
  if (!element.id.IsString() || !element.name.IsString()) throw std::invalid_argument(kUnreadable);
  element.id.AssignTo(record.Id);
  record.Name = UTF8to16(std::string(element.name.text, element.name.size));
  record.ParentPath = folder;
  if (element.entityTag.IsString()) element.entityTag.AssignTo(record.ETag);
  if (element.modified.IsString()) element.modified.AssignTo(record.Modified);
  if (element.md5.IsString()) {
    element.md5.AssignTo(record.MD5);
    record.MD5Present = 1;
  }
  // A size is kept only when it is a finite number from 0 up to below 9.2e18, truncated (12.7
  // gives 12). Otherwise Size keeps the record's default.
  const double size = element.size.number;
  if (element.size.kind == Kind::Number && std::isfinite(size) && size >= 0 && size < 9.2e18)
    record.Size = static_cast<std::int64_t>(size);
}

// Appends the elements of one list; false when `collectionAdded` stopped it.
bool ReadElements(Kind kind, const std::vector<Element>& elements, const QOVAWString& folder,
                  QOVAFileObj::FILEOBJTYPE type, QOVAFileObjList& items,
                  const QOVAListingCollectionAdded* collectionAdded) {
  // A missing list adds nothing. A list that is present but not an array throws before any of its
  // records are added.
  if (kind == Kind::Absent) return true;
  if (kind != Kind::Array) throw std::invalid_argument(kUnreadable);
  for (const Element& element : elements) {
    // Built in place: a record is never copied into the list.
    items.emplace_back();
    try {
      ReadElement(element, folder, type, items.back());
    } catch (...) {
      // The half-filled record is removed, so on a throw `items` holds only the complete records
      // before it.
      items.pop_back();
      throw;
    }
    // The callback gets the index of the record just added. Returning false ends the whole Read,
    // so later collections stay unread.
    if (collectionAdded && !(*collectionAdded)(items.size() - 1)) return false;
  }
  return true;
}

}  // namespace

QOVAListingReader::QOVAListingReader() = default;
QOVAListingReader::~QOVAListingReader() = default;

bool QOVAListingReader::Parse(const std::string& body) {
  listing_.reset(new Listing());
  ListingBuilder builder(*listing_);
  return QOVAParseEvents(body, text_, builder);
}

void QOVAListingReader::Read(const std::string& folder, QOVAFileObjList& items,
                             const QOVAListingCollectionAdded& collectionAdded) const {
  const QOVAWString parent = UTF8to16(folder);  // converted once for all records
  // Assets come first and pass no callback. An unreadable asset throws before any collection is
  // read.
  if (!ReadElements(listing_->assets, listing_->assetList, parent, QOVAFileObj::FILEOBJ_ASSET,
                    items, nullptr))
    return;
  ReadElements(listing_->collections, listing_->collectionList, parent,
               QOVAFileObj::FILEOBJ_COLLECTION, items, &collectionAdded);
}

// --- The tree-based reading ------------------------------------------------

namespace {

using namespace syncclient;

// Follows the same rules as ReadElement. Required throws when id or name is missing or not a
// string.
QOVAFileObj ListingRecord(const JsonValue& element, const std::string& listedPath,
                          QOVAFileObj::FILEOBJTYPE type) {
  QOVAFileObj record;
  record.Type = type;
  record.Id = Required(element, "id", JsonValue::StringType, kUnreadable).GetString();
  record.Name = UTF8to16(Required(element, "name", JsonValue::StringType, kUnreadable).GetString());
  record.ParentPath = UTF8to16(listedPath);
  OptionalString(element, "entityTag", record.ETag);
  OptionalString(element, "modified", record.Modified);
  if (OptionalString(element, "md5", record.MD5)) record.MD5Present = 1;
  const JsonValue* size = Member(element, "size");
  if (size && size->GetType() == JsonValue::NumberType && std::isfinite(size->GetNumber()) &&
      size->GetNumber() >= 0 && size->GetNumber() < 9.2e18)
    record.Size = static_cast<std::int64_t>(size->GetNumber());
  return record;
}

}  // namespace

QOVAListingTreeReader::QOVAListingTreeReader() = default;
QOVAListingTreeReader::~QOVAListingTreeReader() = default;

bool QOVAListingTreeReader::Parse(const std::string& body) {
  json_.reset(new JsonHandler(body));
  return json_->isValid();
}

void QOVAListingTreeReader::Read(const std::string& folder, QOVAFileObjList& items,
                                 const QOVAListingCollectionAdded& collectionAdded) const {
  const JsonValue& root = json_->GetValue();
  if (const JsonValue* assets = Member(root, "assets")) {
    for (const JsonValue& element : assets->GetList()) {
      // Non-object elements are skipped, as the event reader skips them.
      if (element.GetType() != JsonValue::ObjectType) continue;
      items.push_back(ListingRecord(element, folder, QOVAFileObj::FILEOBJ_ASSET));
    }
  }
  if (const JsonValue* collections = Member(root, "sub_collections")) {
    for (const JsonValue& element : collections->GetList()) {
      if (element.GetType() != JsonValue::ObjectType) continue;
      items.push_back(ListingRecord(element, folder, QOVAFileObj::FILEOBJ_COLLECTION));
      // As in the event reader, only collections reach the callback, and false ends the reading.
      if (!collectionAdded(items.size() - 1)) return;
    }
  }
}

}  // namespace TavroQOVA
