#include "qova/QOVABatchJob.h"

#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"

namespace TavroQOVA {
namespace {

std::string JoinedServerPath(const QOVAWString& folder, const QOVAWString& name) {
  std::string path = MakeServerPath(mondrix::utility::UTF16toUTF8String(folder),
                                    mondrix::utility::UTF16toUTF8String(name));
  NormalizeServerPath(path);
  return path;
}

}  // namespace

QOVABatchObj::QOVABatchObj() : mStatusCode(0) {}

QOVABatchObj::QOVABatchObj(const QOVAWString& folder, const QOVAWString& name,
                           QOVAFileObj::FILEOBJTYPE type, const std::string& etag)
    : mInternalTarget(mondrix::utility::UTF16toUTF8String(name)),
      mInternalPath(JoinedServerPath(folder, name)),
      mEtag(etag),
      mStatusCode(0) {
  mObjectPath = mondrix::utility::UTF8to16(mInternalPath);
  // A folder carries no single version to match, so any version is acted on.
  if (mEtag.empty() && type == QOVAFileObj::FILEOBJ_COLLECTION) mEtag = "*";
}

QOVABatchObj::QOVABatchObj(const QOVABatchObj& other) = default;
QOVABatchObj& QOVABatchObj::operator=(const QOVABatchObj& other) = default;
QOVABatchObj::~QOVABatchObj() = default;

void QOVABatchObj::TargetName(const QOVAWString& name) {
  mInternalTarget = mondrix::utility::UTF16toUTF8String(name);
}

QOVABatchJob::QOVABatchJob() : mAbsolutePaths(false), mCmdType(static_cast<QOVABatchCmdType>(0)) {}

QOVABatchJob::QOVABatchJob(QOVABatchCmdType type) : mAbsolutePaths(false), mCmdType(type) {}

QOVABatchJob::QOVABatchJob(const QOVABatchJob& other) = default;
QOVABatchJob& QOVABatchJob::operator=(const QOVABatchJob& other) = default;
QOVABatchJob::~QOVABatchJob() = default;

void QOVABatchJob::Target(const QOVAWString& folder, const QOVAWString& name) {
  mInternalTarget = JoinedServerPath(folder, name);
}

}  // namespace TavroQOVA
