#include "syncclient/QOVAJournalRead.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "qova/JsonValue.h"
#include "support/QOVAPropStore.h"

namespace TavroQOVA {
namespace syncclient {

std::string JournalOrigin(const std::string& self) {
  const std::string::size_type slash = self.size() > 8 ? self.find('/', 8) : std::string::npos;
  return slash == std::string::npos ? self : self.substr(0, slash);
}

void ApplyJournalQuota(const JsonValue& quota, QOVAFileObjList& changes) {
  const double kGiB = 1073741824.0;
  if (quota.GetType() != JsonValue::ObjectType)
    throw std::invalid_argument("unreadable journal quota");
  double total = 0, used = 0;
  quota.GetDoubleIfAvailable("total", total);
  quota.GetDoubleIfAvailable("used", used);
  std::int64_t quotaMax = 0;
  {
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAPropStore::Instance().Get("QOVA.System.Debug.QuotaMax", quotaMax);
  }
  changes.QuotaTotal = quotaMax > 0 ? quotaMax * 1048576 : static_cast<std::int64_t>(total * kGiB);
  const std::int64_t available = changes.QuotaTotal - static_cast<std::int64_t>(used * kGiB);
  changes.QuotaAvailable = available < 0 ? 0 : available;
}

std::int64_t JournalAssetSize(double size, const char* failure) {
  const double bytes = std::trunc(size);
  if (!std::isfinite(bytes) || std::fabs(bytes) > 9.2e18) throw std::invalid_argument(failure);
  return static_cast<std::int64_t>(bytes);
}

}  // namespace syncclient
}  // namespace TavroQOVA
