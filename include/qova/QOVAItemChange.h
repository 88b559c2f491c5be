#pragma once
// A change of one item, for the application's own bookkeeping; the library
// neither creates nor reads it. A plain value with no lock.

#include <string>

#include "qova/QOVAExport.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVAItemChange {
 public:
  // Numbered like QOVAFileObj::ChangeType.
  enum CHANGETYPE {
    ITEM_CREATED = 0,
    ITEM_DELETED = 1,
    ITEM_UPDATED = 2,
    ITEM_TAGS_UPDATED = 3,
    ITEM_MOVED = 4,
    ITEM_REJECTED = 7,
    ITEM_NONE = 8,
  };

  QOVAItemChange();  // empty item and time, ITEM_NONE
  QOVAItemChange(const QOVAWString& item, const std::string& time, CHANGETYPE type);
  QOVAItemChange(const QOVAItemChange& other);
  QOVAItemChange& operator=(const QOVAItemChange& other);
  ~QOVAItemChange();

  QOVAWString Item() const { return item_; }
  CHANGETYPE ChangeType() const { return changeType_; }
  std::string Time() const { return time_; }

 private:
  QOVAWString item_;
  CHANGETYPE changeType_;
  std::string time_;
};

}  // namespace TavroQOVA
