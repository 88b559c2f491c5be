#pragma once
// Reads a folder listing (the answer of a collection request: "assets" and
// "sub_collections", arrays of objects with "id", "name", "entityTag",
// "modified", "md5" and "size") into QOVAFileObj records, straight from the
// JSON parser's events. QOVAListingTreeReader is the tree-based reading it
// replaced, kept as the reference for tests and fuzz targets.
//
// Both: Parse() once, then Read(). Read() appends the folder's assets, then
// its sub-collections, whatever their order in the text (a repeated member
// counts by its last occurrence); after each sub-collection it calls
// `collectionAdded` with the record's index, which stops the reading by
// returning false. An element that is not an object is skipped; a member
// "assets" or "sub_collections" that is not an array, or an element without
// a string "id" and "name", raises std::exception and ends the reading, the
// records before it staying in `items`.
//
// Thread safety: an object is used by one thread at a time; no lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "qova/QOVAFileObj.h"

namespace TavroQOVA {

class JsonHandler;

typedef std::function<bool(std::size_t index)> QOVAListingCollectionAdded;

class QOVAListingReader {
 public:
  QOVAListingReader();
  ~QOVAListingReader();
  QOVAListingReader(const QOVAListingReader&) = delete;
  QOVAListingReader& operator=(const QOVAListingReader&) = delete;

  // False when `body` is not a JSON document that JsonHandler accepts.
  [[nodiscard]] bool Parse(const std::string& body);
  // `folder` (UTF-8) becomes every record's ParentPath.
  void Read(const std::string& folder, QOVAFileObjList& items,
            const QOVAListingCollectionAdded& collectionAdded) const;

  struct Listing;

 private:
  std::string text_;  // the listing, unescaped in place; listing_ points into it
  std::unique_ptr<Listing> listing_;
};

class QOVAListingTreeReader {
 public:
  QOVAListingTreeReader();
  ~QOVAListingTreeReader();

  [[nodiscard]] bool Parse(const std::string& body);
  void Read(const std::string& folder, QOVAFileObjList& items,
            const QOVAListingCollectionAdded& collectionAdded) const;

 private:
  std::unique_ptr<JsonHandler> json_;
};

}  // namespace TavroQOVA
