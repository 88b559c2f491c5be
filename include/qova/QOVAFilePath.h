#pragma once
// A local file or folder path held both as the application passes it (UTF-16)
// and in UTF-8. A plain value; distinct objects may be used from distinct
// threads freely.

#include <cstdint>
#include <string>

#include "qova/QOVAExport.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {

class QOVA_EXPORT QOVAFilePath {
 public:
  QOVAFilePath();
  explicit QOVAFilePath(const std::string& utf8Path);
  explicit QOVAFilePath(const QOVAWString& hostPath);
  QOVAFilePath(const QOVAFilePath& other);
  QOVAFilePath& operator=(const QOVAFilePath& other);
  virtual ~QOVAFilePath();

  QOVAWString GetHostFilePath() const { return HostPath; }
  std::string GetQOVAFilePath() const { return QOVAPath; }

  // With true: whether a folder exists at the path; with false: a file.
  bool Exists(bool isFolder) const;
  // Size in bytes of the file; 0 when it does not exist or cannot be examined.
  std::uint64_t FileSize() const;
  // The media type of the file's extension (case-sensitive lookup); empty when
  // no file exists at the path or the extension is unknown.
  std::string GetMimeString() const;

  bool operator==(const QOVAFilePath& other) const;
  bool operator!=(const QOVAFilePath& other) const { return !(*this == other); }

 private:
  QOVAWString HostPath;
  std::string QOVAPath;
};

}  // namespace TavroQOVA
