#pragma once
// Batch commands: the objects a command acts on, and the command.
//
// Thread safety: plain values with no lock. Distinct objects may be used from
// distinct threads; a shared object needs outside locking once any thread
// modifies it.

#include <string>
#include <vector>

#include "qova/QOVAExport.h"
#include "qova/QOVAFileObj.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVABatchObj {
 public:
  QOVABatchObj();
  // InternalPath: folder and name joined and normalised to a server path
  // ("\a\" and "b" give "a/b"). Etag: `etag`, or "*" for a collection when
  // `etag` is empty (any version may be acted on).
  QOVABatchObj(const QOVAWString& folder, const QOVAWString& name, QOVAFileObj::FILEOBJTYPE type,
               const std::string& etag);
  QOVABatchObj(const QOVABatchObj& other);
  QOVABatchObj& operator=(const QOVABatchObj& other);
  virtual ~QOVABatchObj();

  // The UTF-16 form of the path built by the constructor.
  QOVAWString ObjectPath() const { return mObjectPath; }

  std::string InternalTarget() const { return mInternalTarget; }
  void TargetName(const QOVAWString& name);

  std::string InternalPath() const { return mInternalPath; }
  void InternalPath(const std::string& path) { mInternalPath = path; }

  std::string Etag() const { return mEtag; }

  // Per-object result of the batch request; 0 until it ran.
  int StatusCode() const { return mStatusCode; }
  void StatusCode(int code) { mStatusCode = code; }

  bool operator==(const QOVABatchObj& other) const { return mInternalPath == other.mInternalPath; }
  // Byte-wise order of InternalPath.
  bool operator<(const QOVABatchObj& other) const { return mInternalPath < other.mInternalPath; }

 private:
  QOVAWString mObjectPath;
  std::string mInternalTarget;
  std::string mInternalPath;
  std::string mEtag;
  int mStatusCode;
};

class QOVA_EXPORT QOVABatchJob {
 public:
  // Fixed underlying type: any int is a valid value, and one that names no
  // command is refused rather than undefined.
  enum QOVABatchCmdType : int {
    BATCH_DELETE = 1,
    BATCH_MOVE = 2,
    BATCH_ARCHIVE = 3,
  };

  // The command type is 0, which no batch operation accepts: a job nobody
  // configured must not delete anything.
  QOVABatchJob();
  explicit QOVABatchJob(QOVABatchCmdType type);
  QOVABatchJob(const QOVABatchJob& other);
  QOVABatchJob& operator=(const QOVABatchJob& other);
  ~QOVABatchJob();

  // The objects, in the order given.
  std::vector<QOVABatchObj> Items;

  // Paths are relative to the user's top folder rather than the sync root.
  bool AbsolutePaths() const { return mAbsolutePaths; }
  void AbsolutePaths(bool value) { mAbsolutePaths = value; }

  QOVABatchCmdType CmdType() const { return mCmdType; }

  // Target folder of a move: folder and name joined and normalised like an
  // object's path.
  std::string InternalTarget() const { return mInternalTarget; }
  void Target(const QOVAWString& folder, const QOVAWString& name);

 private:
  bool mAbsolutePaths;
  QOVABatchCmdType mCmdType;
  std::string mInternalTarget;
};

}  // namespace TavroQOVA
