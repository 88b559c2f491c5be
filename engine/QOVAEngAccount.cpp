// The facade's account population, mount list and exclusion list.
//
// PopulateAccount stores the new journal position in the settings file and
// in the connection record; when the file cannot be written it reports
// QOVA_ERR_PROCESSING and moves neither, as the long-poll worker does.
// Like every change to a registered record, it takes the engine lock, copies
// the record afresh, changes it and stores it back, so a change made by
// another call on the same handle while the journal was read (a callback
// registration, say) is kept, and a connection removed meanwhile is not
// brought back.

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/QOVAConnectionRegistry.h"
#include "engine/QOVAEngFrame.h"
#include "engine/QOVAFixUpPaths.h"
#include "engine/QOVAMountTable.h"
#include "engine/QOVAServerPath.h"
#include "mondrix/Unicode.h"
#include "qova/QOVAAuthentication.h"
#include "qova/QOVAEng.h"
#include "qova/QOVASyncAPI.h"
#include "support/QOVAPropStore.h"

namespace TavroQOVA {
namespace {

using engframe::Guarded;
using mondrix::utility::UTF8to16;

// Characters with a meaning in a Perl-syntax expression. Folder names are
// written with these escaped, so "a(b" or "x.y" exclude exactly that folder.
const char kPatternMetacharacters[] = ".^$|()[]{}*+?\\";

std::string EscapePatternText(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c != '\0' && std::strchr(kPatternMetacharacters, c) != nullptr) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string UnescapePatternText(const std::string& text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    plain.push_back(text[i]);
  }
  return plain;
}

// Splits at every "|" that is not escaped; escapes stay in the pieces.
std::vector<std::string> SplitAlternatives(const std::string& pattern) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      pieces.back().append(pattern, i, 2);
      ++i;
    } else if (pattern[i] == '|') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(pattern[i]);
    }
  }
  return pieces;
}

// Whether the last character is a ")" that no backslash escapes.
bool EndsWithClosingParen(const std::string& piece) {
  if (piece.empty() || piece.back() != ')') return false;
  size_t backslashes = 0;
  for (size_t i = piece.size() - 1; i > 0 && piece[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// Name after the last "/", parent up to and including it; a path without "/"
// lies in "/".
void SplitServerPath(const std::string& path, QOVAFileObj& item) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    item.ParentPath = UTF8to16("/");
    item.Name = UTF8to16(path);
  } else {
    item.ParentPath = UTF8to16(path.substr(0, slash + 1));
    item.Name = UTF8to16(path.substr(slash + 1));
  }
}

std::string UserId(const QOVAAuthHandle& auth) {
  return QOVAAuthentication::GetQOVAConnectionInfo(auth).UserId;
}

bool FindRecord(QOVAHandle& handle, QOVAConnectionRecord& record) {
  return QOVAConnectionRegistry::Instance().Find(handle.Id(), record) && record.SyncAPI;
}

// Hands the page's items over: moved, never copied (a batch holds over
// 100,000 of them); into an empty list the page's storage itself goes.
void AppendPage(QOVAFileObjList& page, QOVAFileObjList& items) {
  if (items.empty()) {
    items.swap(page);
  } else {
    items.reserve(items.size() + page.size());
    std::move(page.begin(), page.end(), std::back_inserter(items));
    page.clear();
  }
  items.FullListing = page.FullListing;
  items.NotUserJournal = page.NotUserJournal;
  items.QuotaAvailable = page.QuotaAvailable;
  items.QuotaTotal = page.QuotaTotal;
}

}  // namespace

QOVAError QOVAEng::PopulateAccount(QOVAHandle& handle, QOVAFileObjList& items, bool fromStart) {
  return Guarded("TavroQOVA::QOVAEng::PopulateAccount", [&] {
    QOVAConnectionRecord record;
    if (!FindRecord(handle, record)) return QOVAError(QOVA_ERR_INVALID_HANDLE);

    const std::string journalKey = JournalPositionKey(record.SyncAPI->GetSyncBase(),
                                                      UserId(record.Auth), record.JournalFilter);
    {
      QOVAPropStore& store = QOVAPropStore::Instance();
      QOVAPropStoreAccess access(store);
      store.Get(journalKey, record.JournalPosition);
    }
    // An empty position asks the service for a full listing.
    std::string position = fromStart ? std::string() : record.JournalPosition;
    std::string next;
    // A page of its own, so the path rewrite never touches items the caller
    // kept from an earlier page.
    QOVAFileObjList page;
    QOVAError result =
        record.SyncAPI->GetJournal(record.Auth, position, record.JournalFilter, page, next);
    const QOVAErrorType type = result.GetQOVAError();
    if (type != QOVA_OK && type != QOVA_MORE_DATA) {
      AppendPage(page, items);
      return result;
    }

    FixUpPaths(UTF8to16(record.JournalFilter), page, record.ForcePosixPaths);
    AppendPage(page, items);
    {
      // A position that did not reach the file (a full disk, a read-only
      // folder) must not count as stored: the caller hears of it, and the
      // next read starts again where the file says.
      QOVAPropStore& store = QOVAPropStore::Instance();
      QOVAPropStoreAccess access(store);
      store.Put(journalKey, next);
      if (!store.Save()) return QOVAError(QOVA_ERR_PROCESSING);
    }
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    QOVAConnectionRecord current;
    if (QOVAConnectionRegistry::Instance().Find(handle.Id(), current) &&
        current.JournalPosition != next) {
      current.JournalPosition = next;
      QOVAConnectionRegistry::Instance().Set(handle.Id(), current);
    }
    return result;
  });
}

QOVAError QOVAEng::GetCollectionList(QOVAHandle& handle, QOVAFileObjList& items,
                                     QOVACollectionListMode mode) {
  return Guarded("TavroQOVA::QOVAEng::GetCollectionList", [&] {
    QOVAConnectionRecord record;
    if (!FindRecord(handle, record)) return QOVAError(QOVA_OK);
    if (mode == COLLECTION_LIST_ALL || mode == COLLECTION_LIST_SHARED)
      return QOVAError(QOVA_ERR_NOT_SUPPORTED);
    if (mode != COLLECTION_LIST_MOUNTS) return QOVAError(QOVA_ERR_INVALID_PARAM);

    QOVAMountTable table;
    if (!ReadMountTable(record.Auth, record.SyncAPI->GetSyncBase(), table))
      return QOVAError(QOVA_ERR_INVALID_PARAM);
    QOVAFileObjList mounts;
    for (const auto& entry : table) {
      QOVAFileObj item;
      item.Type = QOVAFileObj::FILEOBJ_MOUNT;
      SplitServerPath(entry.first, item);
      mounts.push_back(item);
    }
    FixUpPaths(UTF8to16(record.ServerRoot), mounts, true);
    items.insert(items.end(), mounts.begin(), mounts.end());
    return QOVAError(QOVA_OK);
  });
}

QOVAError QOVAEng::GetCollectionExclusionList(QOVAHandle& handle, QOVAFileObjList& items) {
  return Guarded("TavroQOVA::QOVAEng::GetCollectionExclusionList", [&] {
    QOVAConnectionRecord record;
    if (!FindRecord(handle, record)) return QOVAError(QOVA_OK);
    const std::string syncBase = record.SyncAPI->GetSyncBase();
    const std::string key = ExclusionKey(syncBase, UserId(record.Auth));
    std::string pattern;
    {
      QOVAPropStore& store = QOVAPropStore::Instance();
      QOVAPropStoreAccess access(store);
      store.Get(key, pattern);
    }
    if (pattern.empty()) return QOVAError(QOVA_OK);

    // Only the "^(a|b)" frame that SetCollectionExclusionList writes can be
    // read back as a list of folders.
    std::vector<std::string> pieces = SplitAlternatives(pattern);
    std::string& first = pieces.front();
    std::string& last = pieces.back();
    if (first.compare(0, 2, "^(") != 0 || !EndsWithClosingParen(last) ||
        (pieces.size() == 1 && first.size() < 3))
      return QOVAError(QOVA_ERR_INVALID_PARAM);
    first.erase(0, 2);
    last.pop_back();

    QOVAFileObjList folders;
    for (const std::string& piece : pieces) {
      const std::string path = UnescapePatternText(piece);
      if (path.empty()) continue;  // "^()": the empty list
      QOVAFileObj item;
      SplitServerPath(path, item);
      std::string probe = path;
      NormalizeServerPath(probe);
      probe.push_back('/');
      std::string baseURL;
      item.Type = TranslateMountPath(record.Auth, syncBase, probe, baseURL)
                      ? QOVAFileObj::FILEOBJ_MOUNT
                      : QOVAFileObj::FILEOBJ_COLLECTION;
      folders.push_back(item);
    }
    FixUpPaths(UTF8to16(record.ServerRoot), folders, record.ForcePosixPaths);
    items.insert(items.end(), folders.begin(), folders.end());
    return QOVAError(QOVA_OK);
  });
}

QOVAError QOVAEng::SetCollectionExclusionList(QOVAHandle& handle,
                                              const std::vector<QOVAWString>& folders) {
  return Guarded("TavroQOVA::QOVAEng::SetCollectionExclusionList", [&] {
    QOVAConnectionRecord record;
    if (!FindRecord(handle, record)) return QOVAError(QOVA_OK);

    std::string pattern = "^(";
    for (size_t i = 0; i < folders.size(); ++i) {
      std::string folder;
      if (!engframe::ToServerText(folders[i], folder)) return QOVAError(QOVA_ERR_INVALID_PARAM);
      std::string path = MakeServerPath(record.ServerRoot, folder);
      NormalizeServerPath(path);
      if (i) pattern.push_back('|');
      pattern += EscapePatternText(path);
    }
    pattern.push_back(')');
    const std::string key = ExclusionKey(record.SyncAPI->GetSyncBase(), UserId(record.Auth));

    // One list at a time: the filter installed in the client and the pattern
    // stored for later connections must come from the same call.
    std::lock_guard<std::recursive_mutex> engine(QOVAEngineLock());
    if (!record.SyncAPI->SetExclusionFilter(pattern)) return QOVAError(QOVA_ERR_INVALID_PARAM);
    {
      QOVAPropStore& store = QOVAPropStore::Instance();
      QOVAPropStoreAccess access(store);
      store.Put(key, pattern);
    }
    // The record holds no copy of the pattern (the client does), so there is
    // nothing to store back; writing the stale copy would only undo changes
    // made to the record meanwhile.
    return QOVAError(QOVA_OK);
  });
}

}  // namespace TavroQOVA
