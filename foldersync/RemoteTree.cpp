#include "foldersync/RemoteTree.h"

#include <algorithm>
#include <cctype>

#include "mondrix/Unicode.h"
#include "qova/QOVAEng.h"
#include "qova/QOVAFileObj.h"

namespace TavroQOVA {
namespace foldersync {

namespace {

std::string Utf8(const QOVAWString& text) { return mondrix::utility::UTF16toUTF8String(text); }
QOVAWString Wide(const std::string& text) { return mondrix::utility::UTF8to16(text); }

std::string LowerHex(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string NormaliseRemoteFolder(const std::string& folder) {
  std::string out;
  size_t start = 0;
  while (start <= folder.size()) {
    size_t slash = folder.find_first_of("/\\", start);
    if (slash == std::string::npos) slash = folder.size();
    if (slash > start) out += "/" + folder.substr(start, slash - start);
    start = slash + 1;
  }
  return out;
}

RemotePlace PlaceOf(const std::string& remoteRoot, const std::string& relative) {
  const std::string full = remoteRoot + "/" + relative;
  const size_t slash = full.rfind('/');
  RemotePlace place;
  place.folder = Wide(slash == 0 ? "/" : full.substr(0, slash));
  place.name = Wide(full.substr(slash + 1));
  return place;
}

QOVAError ListRemoteTree(QOVAHandle& handle, const std::string& remoteRoot,
                         const std::function<bool(const std::string&)>& usableName,
                         const std::function<bool(const std::string&)>& excluded, SyncTree& tree,
                         std::vector<SkippedItem>& skipped) {
  tree.clear();
  QOVAFileObjList items;
  std::string etag;
  QOVAError result =
      QOVAEng::ListFolder(handle, Wide(remoteRoot.empty() ? "/" : remoteRoot), items, etag, true);
  // Only a complete listing will do: an item missing from it would read as
  // deleted remotely.
  if (result.GetQOVAError() != QOVA_OK) return result;
  const std::string prefix = remoteRoot + "/";
  // Each listed item is dropped as soon as its facts are in the tree, from
  // the back: a listing of a large folder weighs several times its tree.
  // Where the listing names a path twice, its later item counts.
  while (!items.empty()) {
    const QOVAFileObj& item = items.back();
    if (item.Type == QOVAFileObj::FILEOBJ_ASSET || item.Type == QOVAFileObj::FILEOBJ_COLLECTION) {
      std::string parent = Utf8(item.ParentPath);
      std::replace(parent.begin(), parent.end(), '\\', '/');
      if (parent.empty() || parent.front() != '/') parent.insert(0, "/");
      if (parent.back() != '/') parent += '/';
      std::string full = parent + Utf8(item.Name);
      if (full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0) {
        SyncEntry entry;
        entry.kind = item.Type == QOVAFileObj::FILEOBJ_ASSET ? EntryKind::File : EntryKind::Folder;
        if (entry.kind == EntryKind::File) {
          entry.size = item.Size;
          if (item.MD5Present) entry.md5 = LowerHex(item.MD5);
        }
        entry.remoteId = item.Id;
        entry.etag = item.ETag;
        tree.emplace(full.substr(prefix.size()), std::move(entry));
      }
    }
    items.pop_back();
  }
  QOVAFileObjList().swap(items);
  // Parents come before their children in byte order, so a refused folder is
  // met before anything below it; the listing's own order is not relied on.
  std::string refused;  // the last refused folder; its subtree follows it
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string& path = it->first;
    if (!refused.empty() && IsSameOrBelow(path, refused)) {
      it = tree.erase(it);
      continue;
    }
    if (excluded && excluded(path)) {
      it = tree.erase(it);
      continue;
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (usableName && !usableName(name)) {
      skipped.push_back({path, "a remote name unusable as a local name"});
      refused = path;
      it = tree.erase(it);
      continue;
    }
    ++it;
  }
  return QOVAError(QOVA_OK);
}

}  // namespace foldersync
}  // namespace TavroQOVA
