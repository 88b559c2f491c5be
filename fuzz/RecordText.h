#pragma once
// Every field of a record as text, so that the fuzz targets comparing two
// readers can compare their records whole and print the difference.
//
// Thread safety: stateless.

#include <sstream>
#include <string>

#include "qova/QOVAFileObj.h"

namespace qova_fuzz {

inline std::string WideText(const TavroQOVA::QOVAWString& text) {
  std::ostringstream out;
  out << std::hex;
  for (unsigned short unit : text) out << unit << '.';
  return out.str();
}

inline std::string RecordText(const TavroQOVA::QOVAFileObj& r) {
  std::ostringstream out;
  out << r.Type << '|' << r.NotUserJournal << '|' << r.Size << '|' << WideText(r.BasePath) << '|'
      << WideText(r.ParentPath) << '|' << WideText(r.Name) << '|' << r.Id << '|' << r.ETag << '|'
      << r.MD5 << '|' << r.MD5Present << '|' << r.RequestId << '|' << r.ChangeType << '|'
      << r.Modification << '|' << r.Origin << '|';
  for (const std::string& tag : r.Tags) out << tag << ',';
  out << '|' << r.Created << '|' << r.Modified << '|' << r.ChangeTime << '|' << r.CreatedTime << '|'
      << r.ModifiedTime << '|' << r.ChangeTimeValue << '|' << WideText(r.DestParentPath) << '|'
      << WideText(r.DestName) << '|' << r.ErrorCause << '|' << r.ErrorMessage;
  return out.str();
}

inline std::string ListText(const TavroQOVA::QOVAFileObjList& list) {
  std::ostringstream out;
  out << list.FullListing << '|' << list.NotUserJournal << '|' << list.QuotaAvailable << '|'
      << list.QuotaTotal << '\n';
  for (const TavroQOVA::QOVAFileObj& record : list) out << RecordText(record) << '\n';
  return out.str();
}

}  // namespace qova_fuzz
