#pragma once
// Reads one journal page through a parsed document tree (JsonHandler) and
// QOVAJournalEntryReader. The client reads pages with QOVAJournalPageReader;
// this reader is the reference that tests and fuzz targets compare it with.
//
// Thread safety: an object is used by one thread at a time; it carries no
// lock.

#include <memory>
#include <string>

#include "syncclient/QOVAJournalRead.h"

namespace TavroQOVA {

class JsonHandler;

class QOVAJournalTreeReader {
 public:
  QOVAJournalTreeReader();
  ~QOVAJournalTreeReader();

  // Parses `body`; false when it is not valid JSON.
  [[nodiscard]] bool Parse(const std::string& body);
  // Applies the parsed page to the read; see QOVAJournalPageOutcome.
  QOVAJournalPageOutcome Apply(QOVAJournalRead& read, QOVAFileObjList& changes);

 private:
  std::unique_ptr<JsonHandler> json_;
};

}  // namespace TavroQOVA
