/*
 * Turns a remote path typed on the command line into a list of checked components, and back into
 * "/"-joined text. Parse strips one leading "/" and records an optional trailing "/" as a flag. It
 * then splits the rest and rejects any component that IsSafeName refuses. Text, ParentText and
 * Name rebuild text from the components alone, and the Wide forms convert that text for the
 * library.
 */
#include "RemotePath.h"

#include "WideText.h"

namespace qovacli {

bool IsSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

RemotePath RemotePath::Parse(const std::string& text, bool allowTrailingSlash) {
  auto fail = [&](const std::string& why) {
    return RemotePathError("bad remote path \"" + text + "\": " + why);
  };
  if (text.empty()) throw fail("empty");
  if (text.find('\\') != std::string::npos) throw fail("backslashes are not separators; use \"/\"");
  RemotePath path;
  std::string body = text;
  // Only one leading slash is removed: "//a" leaves "/a", whose first component is empty and is
  // refused below.
  if (body.front() == '/') body.erase(0, 1);
  if (body.empty()) return path;  // "/" is the root
  // "a/b/" with allowTrailingSlash gives components a and b with EndsWithSlash true. "/" alone has
  // already returned the root without the flag.
  if (body.back() == '/') {
    if (!allowTrailingSlash) throw fail("a trailing \"/\" does not name a file");
    path.trailingSlash_ = true;
    body.pop_back();
  }
  size_t start = 0;
  while (true) {
    const size_t slash = body.find('/', start);
    const std::string part =
        body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty()) throw fail("empty component (\"//\")");
    if (part == "." || part == "..") throw fail("\".\" and \"..\" are not allowed");
    // Empty, ".", "..", "/" and "\" are already excluded at this point, so a refusal here can only
    // come from a control character.
    if (!IsSafeName(part)) throw fail("control characters are not allowed");
    path.components_.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

std::string RemotePath::ParentText() const {
  std::string out;
  // Components a, b, c give "/a/b". A single component, or none, gives "/".
  for (size_t i = 0; i + 1 < components_.size(); ++i) out += "/" + components_[i];
  return out.empty() ? "/" : out;
}

std::string RemotePath::Name() const {
  return components_.empty() ? std::string() : components_.back();
}

std::string RemotePath::Text() const {
  std::string out;
  for (const auto& part : components_) out += "/" + part;
  return out.empty() ? "/" : out;
}

RemotePath RemotePath::Child(const std::string& name) const {
  RemotePath child = *this;
  // The child is not marked as a folder by its parent's slash, and `name` is not checked here.
  child.trailingSlash_ = false;
  child.components_.push_back(name);
  return child;
}

TavroQOVA::QOVAWString RemotePath::WideParent() const { return ToWide(ParentText()); }
TavroQOVA::QOVAWString RemotePath::WideName() const { return ToWide(Name()); }
TavroQOVA::QOVAWString RemotePath::WideText() const { return ToWide(Text()); }

}  // namespace qovacli
