// The facade's batch commands. The job's item paths are rewritten in place
// into absolute server paths before the client sends it; per-object results
// come back in the items' StatusCode. No lock of its own: the job belongs to
// the caller, the record is a copy.

#include <string>

#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAEngFrame.h"
#include "engine/QOVAServerPath.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVASyncAPI.h"

namespace TavroQOVA {
namespace {

using engframe::Guarded;

// The record and a passed authentication check, or the error to return.
QOVAError FindAuthenticated(QOVAHandle& handle, QOVAConnectionRecord& record) {
  if (!QOVAConnectionRegistry::Instance().Find(handle.Id(), record) || !record.SyncAPI)
    return QOVAError(QOVA_ERR_INVALID_HANDLE);
  return QOVAAuthentication::VerifyAuthentication(record.Auth);
}

}  // namespace

QOVAError QOVAEng::PerformBatchCmd(QOVAHandle& handle, QOVABatchJob& job) {
  return Guarded("TavroQOVA::QOVAEng::PerformBatchCmd", [&] {
    QOVAConnectionRecord record;
    QOVAError found = FindAuthenticated(handle, record);
    if (found.GetQOVAError() != QOVA_OK) return found;

    // Checked before any item is rewritten: a dot component would let the
    // HTTP layer resolve the path out of the sync root and past the filter.
    for (const QOVABatchObj& item : job.Items)
      if (engframe::HasDotSegment(item.InternalPath())) return QOVAError(QOVA_ERR_INVALID_PARAM);
    if (job.CmdType() == QOVABatchJob::BATCH_MOVE && engframe::HasDotSegment(job.InternalTarget()))
      return QOVAError(QOVA_ERR_INVALID_PARAM);

    // Absolute paths start at the top of the user's space: the parent of the
    // sync root.
    std::string base = record.ServerRoot;
    if (job.AbsolutePaths()) {
      const size_t slash = base.find_last_of('/');
      if (slash != std::string::npos) base.erase(slash);
    }
    QOVASyncAPI& client = *record.SyncAPI;
    for (QOVABatchObj& item : job.Items) {
      std::string path = MakeServerPath(base, item.InternalPath());
      NormalizeServerPath(path);
      if (client.AssetExcluded(path)) return QOVAError(QOVA_ERR_EXCLUDED);
      item.InternalPath(path);
    }

    switch (job.CmdType()) {
      case QOVABatchJob::BATCH_DELETE:
        return client.BatchDelete(record.Auth, job);
      case QOVABatchJob::BATCH_MOVE: {
        // The client gets the target as joined, leading "/" included; the
        // filter sees the normalised form, the only form its patterns match.
        const std::string target = MakeServerPath(base, job.InternalTarget());
        std::string filtered = target;
        NormalizeServerPath(filtered);
        if (client.AssetExcluded(filtered)) return QOVAError(QOVA_ERR_EXCLUDED);
        return client.BatchMove(record.Auth, target, job);
      }
      case QOVABatchJob::BATCH_ARCHIVE:
        return client.BatchArchive(record.Auth, job);
    }
    return QOVAError(QOVA_ERR_NOT_SUPPORTED);
  });
}

QOVAError QOVAEng::GetBatchDeleteSizeLimit(QOVAHandle& handle, long& limit) {
  return Guarded("TavroQOVA::QOVAEng::GetBatchDeleteSizeLimit", [&] {
    QOVAConnectionRecord record;
    QOVAError found = FindAuthenticated(handle, record);
    if (found.GetQOVAError() != QOVA_OK) return found;
    return record.SyncAPI->GetBatchDeleteSizeLimit(record.Auth, limit);
  });
}

}  // namespace TavroQOVA
