/*
 * Helpers shared by the journal page readers. JournalOrigin cuts a page's self link down to its
 * scheme and host, ApplyJournalQuota turns the "quota" member into the byte counts QuotaTotal and
 * QuotaAvailable, and JournalAssetSize turns an asset size into a byte count or raises.
 */
#include "syncclient/QOVAJournalRead.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "qova/JsonValue.h"
#include "support/QOVAPropStore.h"

namespace TavroQOVA {
namespace syncclient {

std::string JournalOrigin(const std::string& self) {
  // Searching from position 8 passes over the "//" after a scheme such as "https:". A text of 8
  // characters or fewer, or one with no later slash, is returned whole.
  const std::string::size_type slash = self.size() > 8 ? self.find('/', 8) : std::string::npos;
  return slash == std::string::npos ? self : self.substr(0, slash);
}

namespace {

// A byte count truncated to an integer and held to the 64-bit range: a
// server's absurd quota figure must not overflow (not-a-number reads as 0).
std::int64_t ClampedBytes(double bytes) {
  const double kLimit = 9223372036854775807.0;  // rounds to 2^63
  if (std::isnan(bytes)) return 0;
  if (bytes >= kLimit) return INT64_MAX;
  if (bytes <= -kLimit) return INT64_MIN;
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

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
  // A MiB setting of 2048 gives 2147483648 bytes, and one above INT64_MAX / 1048576 saturates
  // instead of overflowing. Without the setting, a total of 1.5 GiB gives 1610612736 bytes.
  changes.QuotaTotal = quotaMax > 0
                           ? (quotaMax > INT64_MAX / 1048576 ? INT64_MAX : quotaMax * 1048576)
                           : ClampedBytes(total * kGiB);
  std::int64_t available = 0;
  // An overflow follows the sign of the total: a negative total saturates toward 0 and a positive
  // one toward INT64_MAX. Any negative result is stored as 0.
  if (__builtin_sub_overflow(changes.QuotaTotal, ClampedBytes(used * kGiB), &available))
    available = changes.QuotaTotal < 0 ? 0 : INT64_MAX;  // saturated
  changes.QuotaAvailable = available < 0 ? 0 : available;
}

std::int64_t JournalAssetSize(double size, const char* failure) {
  const double bytes = std::trunc(size);
  // 9.2e18 lies below 2^63, so the cast is defined for every value that passes.
  if (!std::isfinite(bytes) || std::fabs(bytes) > 9.2e18) throw std::invalid_argument(failure);
  return static_cast<std::int64_t>(bytes);
}

}  // namespace syncclient
}  // namespace TavroQOVA
