#pragma once
// Reads one journal page straight from the JSON parser's events into
// QOVAFileObj records, with no document tree in between.
//
// Parse() runs the parser once over a private copy of the page and keeps, for
// each member the client reads, its kind and its value; strings stay where
// the parser unescaped them, inside that copy. Apply() then makes every
// decision in the order of a member-by-member reading of a parsed document,
// once the whole page is known: JSON objects are unordered, so "fullListing",
// "_links" or a repeated member may come after "entries". A repeated member
// counts by its last occurrence, as in a parsed document. Nothing is logged
// and nothing outside the reader changes before Apply().
//
// Thread safety: an object is used by one thread at a time; it carries no
// lock.

#include <cstddef>
#include <memory>
#include <string>

#include "syncclient/QOVAJournalRead.h"

namespace TavroQOVA {

class QOVAJournalPageReader {
 public:
  QOVAJournalPageReader();
  ~QOVAJournalPageReader();
  QOVAJournalPageReader(const QOVAJournalPageReader&) = delete;
  QOVAJournalPageReader& operator=(const QOVAJournalPageReader&) = delete;

  // Reads `body`, replacing the page read before (a reader serves page
  // after page and keeps its buffers); false when it is not a JSON document
  // that JsonHandler accepts (the same depth limit, no text after a NUL
  // byte).
  [[nodiscard]] bool Parse(const std::string& body);
  // Applies the parsed page to the read: page values, links, then one record
  // per entry appended to `changes`; see QOVAJournalPageOutcome.
  QOVAJournalPageOutcome Apply(QOVAJournalRead& read, QOVAFileObjList& changes);
  // Whether the parsed page is a full-listing page that Apply would read
  // into `read` with outcome More, unless one of its entries is unreadable:
  // then `next` is its "next" link and `records` the number of records it
  // adds. Changes nothing; lets the caller ask for the following page while
  // this one is applied.
  bool ListingContinues(const QOVAJournalRead& read, std::string& next, std::size_t& records) const;

  struct Page;

 private:
  std::string text_;  // the page, unescaped in place; page_ points into it
  std::unique_ptr<Page> page_;
};

}  // namespace TavroQOVA
