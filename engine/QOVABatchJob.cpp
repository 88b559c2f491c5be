/*
 * Builds the items and the job of a batch command. Each item keeps its name as the target, a
 * normalised server path joined from folder and name, and that path again as UTF-16; the job keeps
 * a command type and a joined target path.
 */
#include "qova/QOVABatchJob.h"

#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"

namespace TavroQOVA {
namespace {

// Converts both parts to UTF-8, joins them and normalises the result.
std::string JoinedServerPath(const QOVAWString& folder, const QOVAWString& name) {
  std::string path = MakeServerPath(mondrix::utility::UTF16toUTF8String(folder),
                                    mondrix::utility::UTF16toUTF8String(name));
  NormalizeServerPath(path);
  return path;
}

}  // namespace

QOVABatchObj::QOVABatchObj() : statusCode_(0) {}

QOVABatchObj::QOVABatchObj(const QOVAWString& folder, const QOVAWString& name,
                           QOVAFileObj::FILEOBJTYPE type, const std::string& etag)
    : internalTarget_(mondrix::utility::UTF16toUTF8String(name)),
      internalPath_(JoinedServerPath(folder, name)),
      etag_(etag),
      statusCode_(0) {
  // Set in the body, so internalPath_ is already filled whatever the member order.
  objectPath_ = mondrix::utility::UTF8to16(internalPath_);
  // A folder carries no single version to match, so any version is acted on.
  if (etag_.empty() && type == QOVAFileObj::FILEOBJ_COLLECTION) etag_ = "*";
}

QOVABatchObj::QOVABatchObj(const QOVABatchObj& other) = default;
QOVABatchObj& QOVABatchObj::operator=(const QOVABatchObj& other) = default;
QOVABatchObj::~QOVABatchObj() = default;

// Stores the bare name; unlike QOVABatchJob::Target, nothing is joined or normalised.
void QOVABatchObj::TargetName(const QOVAWString& name) {
  internalTarget_ = mondrix::utility::UTF16toUTF8String(name);
}

// With absolutePaths_ false, PerformBatchCmd joins item paths to the sync root rather than to its
// parent.
QOVABatchJob::QOVABatchJob() : absolutePaths_(false), cmdType_(static_cast<QOVABatchCmdType>(0)) {}

QOVABatchJob::QOVABatchJob(QOVABatchCmdType type) : absolutePaths_(false), cmdType_(type) {}

QOVABatchJob::QOVABatchJob(const QOVABatchJob& other) = default;
QOVABatchJob& QOVABatchJob::operator=(const QOVABatchJob& other) = default;
QOVABatchJob::~QOVABatchJob() = default;

void QOVABatchJob::Target(const QOVAWString& folder, const QOVAWString& name) {
  internalTarget_ = JoinedServerPath(folder, name);
}

}  // namespace TavroQOVA
