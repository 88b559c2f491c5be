#pragma once
// A remote path as typed on the command line: "/"-separated, relative to the
// sync root, leading "/" optional. Parsing refuses what would be ambiguous on
// the server or unsafe as a local name: empty components ("a//b"),
// backslashes, "." and "..", control characters. A plain value.

#include <stdexcept>
#include <string>
#include <vector>

#include <qova/QOVAWString.h>

namespace qovacli {

// A malformed remote path; the message names the path and the fault.
class RemotePathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class RemotePath {
 public:
  // The sync root itself.
  RemotePath() = default;

  // Throws RemotePathError. A trailing "/" is accepted only with
  // `allowTrailingSlash` (it then marks a folder, see EndsWithSlash).
  static RemotePath Parse(const std::string& text, bool allowTrailingSlash);

  bool IsRoot() const { return components_.empty(); }
  bool EndsWithSlash() const { return trailingSlash_; }
  const std::vector<std::string>& Components() const { return components_; }

  // "/a/b" for "a/b/c"; "/" for a top-level item and for the root.
  std::string ParentText() const;
  // "c"; empty for the root.
  std::string Name() const;
  // "/a/b/c"; "/" for the root.
  std::string Text() const;

  RemotePath Child(const std::string& name) const;

  TavroQOVA::QOVAWString WideParent() const;
  TavroQOVA::QOVAWString WideName() const;
  TavroQOVA::QOVAWString WideText() const;

 private:
  std::vector<std::string> components_;
  bool trailingSlash_ = false;
};

// Whether `name` is safe as one component of a path, remote or local: not
// empty, not "." or "..", no "/", "\" or control characters.
bool IsSafeName(const std::string& name);

}  // namespace qovacli
