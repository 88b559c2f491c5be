#pragma once
// Turns the "entries" of one parsed journal page (a JsonValue tree) into
// QOVAFileObj records: the tree-based reading that QOVAJournalTreeReader
// keeps for comparison, and the change words both readers share.
//
// Thread safety: stateless; callable from any thread.

#include <string>

#include "qova/QOVAFileObj.h"

namespace TavroQOVA {

class JsonValue;

class QOVAJournalEntryReader {
 public:
  // What the page says about all of its entries.
  struct Page {
    bool FullListing = false;     // "modification" is not read
    bool NotUserJournal = false;  // given to every record
    std::string Origin;           // scheme and host of the page, given to every record
  };

  // Appends one record per element of `entries` (an array), in order. An
  // entry that cannot be read raises std::invalid_argument("Journal Parse
  // Error") (or the JSON layer's type error); the records appended before it
  // stay.
  static void ReadEntries(const JsonValue& entries, const Page& page, QOVAFileObjList& records);

  // The ChangeType of a change word ("created" 0 ... "rejected" 7); any
  // other word gives CHANGE_NONE.
  static int ChangeTypeOf(const std::string& word);

  // Splits a percent-encoded service link into folder (ending in "/") and
  // name; a link without "/" gives the folder "/".
  static void SplitLink(const std::string& href, QOVAWString& parent, QOVAWString& name);
};

}  // namespace TavroQOVA
