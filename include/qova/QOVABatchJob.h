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
  QOVAWString ObjectPath() const { return objectPath_; }

  std::string InternalTarget() const { return internalTarget_; }
  void TargetName(const QOVAWString& name);

  std::string InternalPath() const { return internalPath_; }
  void InternalPath(const std::string& path) { internalPath_ = path; }

  std::string Etag() const { return etag_; }

  // Per-object result of the batch request; 0 until it ran.
  int StatusCode() const { return statusCode_; }
  void StatusCode(int code) { statusCode_ = code; }

  bool operator==(const QOVABatchObj& other) const { return internalPath_ == other.internalPath_; }
  // Byte-wise order of InternalPath.
  bool operator<(const QOVABatchObj& other) const { return internalPath_ < other.internalPath_; }

 private:
  QOVAWString objectPath_;
  std::string internalTarget_;
  std::string internalPath_;
  std::string etag_;
  int statusCode_;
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
  bool AbsolutePaths() const { return absolutePaths_; }
  void AbsolutePaths(bool value) { absolutePaths_ = value; }

  QOVABatchCmdType CmdType() const { return cmdType_; }

  // Target folder of a move: folder and name joined and normalised like an
  // object's path.
  std::string InternalTarget() const { return internalTarget_; }
  void Target(const QOVAWString& folder, const QOVAWString& name);

 private:
  bool absolutePaths_;
  QOVABatchCmdType cmdType_;
  std::string internalTarget_;
};

}  // namespace TavroQOVA
