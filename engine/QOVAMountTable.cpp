#include "engine/QOVAMountTable.h"

#include <algorithm>
#include <list>

#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "support/QOVAPropStore.h"

namespace TavroQOVA {
namespace {

const char kItemSeparator[] = "=>";
const char kDataSeparator[] = ";;;";
const char kCollaborationTag[] = "quillon_cloud/has_collaboration";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string TableKey(const QOVAAuthHandle& auth, const std::string& syncBase) {
  return MountTableKey(syncBase, QOVAAuthentication::GetQOVAConnectionInfo(auth).UserId);
}

// The journal gives a parent ending in "/" and a name; the table holds the
// joined path without its outer separators.
std::string MountPath(const QOVAWString& parent, const QOVAWString& name) {
  std::string path = MakeServerPath(mondrix::utility::UTF16toUTF8String(parent),
                                    mondrix::utility::UTF16toUTF8String(name));
  if (!path.empty() && IsSeparator(path.front())) path.erase(0, 1);
  if (!path.empty() && IsSeparator(path.back())) path.pop_back();
  return path;
}

// Empty pieces count, so "A//M" has three.
size_t PieceCount(const std::string& path) {
  return 1 + static_cast<size_t>(std::count_if(path.begin(), path.end(), IsSeparator));
}

std::string WithTrailingSlash(const std::string& text) {
  if (!text.empty() && IsSeparator(text.back())) return text;
  return text + "/";
}

bool HasTag(const QOVAFileObj& record, const std::string& tag) {
  return std::find(record.Tags.begin(), record.Tags.end(), tag) != record.Tags.end();
}

void ApplyMountRecord(QOVAMountTable& table, const QOVAFileObj& record, const std::string& path) {
  switch (record.ChangeType) {
    case QOVAFileObj::CHANGE_DELETED:
      table.erase(path);
      break;
    case QOVAFileObj::CHANGE_MOVED: {
      // The origin belongs to the mounted collection, not to the journal page
      // that reports the move, so it travels with the entry.
      std::string origin;
      const auto old = table.find(path);
      if (old != table.end()) {
        const size_t split = old->second.find(kDataSeparator);
        if (split != std::string::npos) origin = old->second.substr(split + 3);
        table.erase(old);
      }
      table[MountPath(record.DestParentPath, record.DestName)] =
          record.Id + kDataSeparator + origin;
      break;
    }
    default:
      table[path] = record.Id + kDataSeparator + record.Origin;
      break;
  }
}

}  // namespace

bool ReadMountTable(QOVAAuthHandle& auth, const std::string& syncBase, QOVAMountTable& table) {
  try {
    const std::string key = TableKey(auth, syncBase);
    std::list<std::string> items;
    {
      QOVAPropStoreAccess access(QOVAPropStore::Instance());
      QOVAPropStore::Instance().GetList(key, items);
    }
    for (const std::string& item : items) {
      const size_t split = item.find(kItemSeparator);
      // An empty mount path would turn every "/" of every request path into
      // a mount (the translation appends "/" to the path it looks for), so
      // such an item is as unusable as one without "=>".
      if (split == std::string::npos || split == 0) continue;
      table[item.substr(0, split)] = item.substr(split + 2);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool WriteMountTable(QOVAAuthHandle auth, const std::string& syncBase,
                     const QOVAMountTable& table) {
  try {
    std::list<std::string> items;
    for (const auto& entry : table) items.push_back(entry.first + kItemSeparator + entry.second);
    const std::string key = TableKey(auth, syncBase);
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    // PutList appends; removing first replaces the list instead.
    QOVAPropStore::Instance().Remove(key);
    QOVAPropStore::Instance().PutList(key, items);
    return true;
  } catch (...) {
    return false;
  }
}

bool UpdateMountTable(QOVAAuthHandle auth, const std::string& syncBase, QOVAFileObjList& records) {
  try {
    // One block around the read and the write: the long-poll workers of two
    // connections of the same user may apply pages at the same time, and
    // with two blocks the later write would drop the earlier one's mounts.
    QOVAPropStoreAccess access(QOVAPropStore::Instance());
    QOVAMountTable table;
    if (!ReadMountTable(auth, syncBase, table)) return false;
    if (records.FullListing && !records.NotUserJournal) table.clear();

    for (QOVAFileObj& record : records) {
      const bool isMount = record.Type == QOVAFileObj::FILEOBJ_MOUNT;
      if (!isMount && !(record.NotUserJournal && record.Type != QOVAFileObj::FILEOBJ_ASSET)) {
        continue;
      }
      const std::string path = MountPath(record.ParentPath, record.Name);
      // Mounts sit at least two levels below the user's top folder.
      if (PieceCount(path) < 3) continue;

      if (isMount) {
        ApplyMountRecord(table, record, path);
      } else if (record.Type == QOVAFileObj::FILEOBJ_COLLECTION &&
                 HasTag(record, kCollaborationTag)) {
        // A shared journal reports the collaboration folder as a plain
        // collection; to the user it is a mount, so it is reported as one.
        table[path] = record.Id + kDataSeparator + record.Origin;
        record.Type = QOVAFileObj::FILEOBJ_MOUNT;
      }
    }
    return WriteMountTable(auth, syncBase, table);
  } catch (...) {
    return false;
  }
}

bool TranslateMountPath(QOVAAuthHandle auth, const std::string& syncBase, std::string& path,
                        std::string& baseURL) {
  try {
    QOVAMountTable table;
    if (!ReadMountTable(auth, syncBase, table)) return false;
    for (const auto& entry : table) {
      const size_t split = entry.second.find(kDataSeparator);
      const std::string id = entry.second.substr(0, split);
      const std::string origin =
          split == std::string::npos ? std::string() : entry.second.substr(split + 3);
      // With the trailing "/" only items inside the mount match, not the
      // mount point itself nor a sibling whose name merely starts the same.
      const std::string key = WithTrailingSlash(entry.first);
      const std::string replacement = WithTrailingSlash(id);

      std::string translated;
      size_t from = 0;
      size_t found = path.find(key);
      if (found == std::string::npos) continue;
      while (found != std::string::npos) {
        translated.append(path, from, found - from).append(replacement);
        from = found + key.size();
        found = path.find(key, from);
      }
      translated.append(path, from, std::string::npos);
      path.swap(translated);
      baseURL = WithTrailingSlash(origin);
      return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace TavroQOVA
