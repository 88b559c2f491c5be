#include "engine/QOVAFixUpPaths.h"

#include <algorithm>
#include <utility>

namespace TavroQOVA {
namespace {

const unsigned short kSlash = '/';
const unsigned short kBackslash = '\\';

bool IsSeparator(unsigned short c) { return c == kSlash || c == kBackslash; }

void ReplaceAll(QOVAWString& text, unsigned short from, unsigned short to) {
  std::replace(text.begin(), text.end(), from, to);
}

// Whether `base` occurs in `path` at `at` as whole components. Without this,
// the root "r\dromel.store" would also match "r\dromel.store2\a\", and the
// items of that sibling folder would show up inside the root, in a folder "2".
bool MatchesAt(const QOVAWString& path, const QOVAWString& base, size_t at) {
  if (base.empty()) return true;
  if (path.compare(at, base.size(), base) != 0) return false;
  const size_t end = at + base.size();
  const bool startsComponent = at == 0 || IsSeparator(path[at - 1]);
  const bool endsComponent = end == path.size() || IsSeparator(path[end]);
  return startsComponent && endsComponent;
}

size_t FindBase(const QOVAWString& path, const QOVAWString& base) {
  if (base.empty()) return 0;
  for (size_t at = path.find(base); at != QOVAWString::npos; at = path.find(base, at + 1)) {
    if (MatchesAt(path, base, at)) return at;
  }
  return QOVAWString::npos;
}

QOVAWString PrepareBase(const QOVAWString& base) {
  QOVAWString prepared = base;
  if (!prepared.empty() && IsSeparator(prepared.front())) prepared.erase(0, 1);
  if (!prepared.empty() && IsSeparator(prepared.back())) prepared.pop_back();
  ReplaceAll(prepared, kSlash, kBackslash);
  return prepared;
}

// Returns false when the item lies outside the base. `parent` is scratch
// space kept across items, so a listing's items need no copy of their own.
bool FixUpItem(const QOVAWString& base, QOVAFileObj& item, bool forcePosix, QOVAWString& parent) {
  parent = item.ParentPath;
  ReplaceAll(parent, kSlash, kBackslash);
  const size_t at = FindBase(parent, base);
  if (at == QOVAWString::npos) return false;

  // What follows the base, beginning with a separator.
  const size_t rest = at + base.size();
  item.ParentPath.clear();
  if (rest == parent.size() || !IsSeparator(parent[rest])) item.ParentPath.push_back(kBackslash);
  item.ParentPath.append(parent, rest, QOVAWString::npos);
  item.BasePath = base;

  if (!item.DestParentPath.empty()) {
    QOVAWString dest = item.DestParentPath;
    ReplaceAll(dest, kSlash, kBackslash);
    if (MatchesAt(dest, base, 0)) {
      dest.erase(0, base.size());
      if (dest.empty()) dest.push_back(kBackslash);
      item.DestParentPath = dest;
    }
  }
  if (forcePosix) {
    ReplaceAll(item.ParentPath, kBackslash, kSlash);
    ReplaceAll(item.DestParentPath, kBackslash, kSlash);
  }
  return true;
}

}  // namespace

void FixUpPaths(const QOVAWString& base, QOVAFileObjList& items, bool forcePosix) {
  const QOVAWString prepared = PrepareBase(base);
  QOVAWString parent;
  auto kept = items.begin();
  for (auto it = items.begin(); it != items.end(); ++it) {
    const bool inside = FixUpItem(prepared, *it, forcePosix, parent);
    // Error entries report a failure, not a place, so they always reach the
    // application; so does an entry that names nothing.
    const bool names = !it->ParentPath.empty() || !it->Name.empty();
    if (inside || !names || it->Type == QOVAFileObj::FILEOBJ_ERROR) {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  items.erase(kept, items.end());
}

}  // namespace TavroQOVA
