/*
 * Keeps one file path in two forms, the host's UTF-16 path and a UTF-8 path, each constructor
 * filling both from the one it is given. It answers existence, size and media-type questions
 * through the host file layer.
 */
#include "qova/QOVAFilePath.h"

#include <algorithm>

#include "engine/QOVAMimeTable.h"
#include "mondrix/Dir.h"
#include "mondrix/File.h"

namespace TavroQOVA {

QOVAFilePath::QOVAFilePath() = default;

QOVAFilePath::QOVAFilePath(const std::string& utf8Path)
    : HostPath(mondrix::utility::UTF8to16(utf8Path)), QOVAPath(utf8Path) {}

QOVAFilePath::QOVAFilePath(const QOVAWString& hostPath)
    : HostPath(hostPath), QOVAPath(mondrix::utility::UTF16toUTF8String(hostPath)) {}

QOVAFilePath::QOVAFilePath(const QOVAFilePath& other) = default;
QOVAFilePath& QOVAFilePath::operator=(const QOVAFilePath& other) = default;
QOVAFilePath::~QOVAFilePath() = default;

bool QOVAFilePath::Exists(bool isFolder) const {
  return isFolder ? mondrix::filesupport::Dir(HostPath).Exists()
                  : mondrix::filesupport::File(HostPath).Exists();
}

// Any exception from the host file layer gives 0, so a missing or unreadable file looks the same
// as an empty one.
std::uint64_t QOVAFilePath::FileSize() const {
  try {
    return mondrix::filesupport::File(HostPath).Size(0);
  } catch (...) {
    return 0;
  }
}

// A missing file gives an empty string without a lookup. Otherwise dots are stripped from the
// extension before the exact, case-sensitive table lookup.
std::string QOVAFilePath::GetMimeString() const {
  const mondrix::filesupport::File file(HostPath);
  if (!file.Exists()) return std::string();
  std::string extension = mondrix::utility::UTF16toUTF8String(file.GetExtension(true));
  extension.erase(std::remove(extension.begin(), extension.end(), '.'), extension.end());
  return QOVAMimeTable::Lookup(extension);
}

bool QOVAFilePath::operator==(const QOVAFilePath& other) const {
  return HostPath == other.HostPath && QOVAPath == other.QOVAPath;
}

}  // namespace TavroQOVA
