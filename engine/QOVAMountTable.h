#pragma once
// The mount-point table: for each user and sync service, which server paths
// are mount points (collections that belong elsewhere) and what they lead to.
// The table lives in the property store under the per-user key
// "QOVA.User.<base>.<user>.SS.Mounts" as a list of "<mount path>=><data>"
// items; these functions keep no state of their own.
//
// Mount path: server path without leading or trailing separator. Data: the
// mounted collection's resource id, ";;;", its origin (scheme and host of
// the journal page that announced it; may be empty).
//
// Thread safety: callable from any thread. Each function works inside
// property store access blocks. The store lock is the library's innermost
// lock, so callers may hold the engine or connection-registry lock; the only
// lock taken inside a block is the session registry's (to find the user id),
// which takes no other lock.
// Every function catches its own exceptions and answers false.

#include <map>
#include <string>

#include "qova/QOVAAuthHandle.h"
#include "qova/QOVAFileObj.h"

namespace TavroQOVA {

// Mount path -> mount data, ordered byte-wise.
typedef std::map<std::string, std::string> QOVAMountTable;

// Adds the stored entries to `table` (a later item replaces an earlier one
// with the same path). Items without "=>" or with an empty mount path are
// skipped. A missing key is an empty table, not a failure.
[[nodiscard]] bool ReadMountTable(QOVAAuthHandle& auth, const std::string& syncBase,
                                  QOVAMountTable& table);

// Replaces the stored table by `table`.
[[nodiscard]] bool WriteMountTable(QOVAAuthHandle auth, const std::string& syncBase,
                                   const QOVAMountTable& table);

// Applies one journal page: mounts created, changed, moved and deleted, and
// collaboration collections of a shared journal (whose records are turned
// into FILEOBJ_MOUNT here). A full listing of the user's own journal rebuilds
// the table from the page alone. The read and the write happen in one store
// access block, so concurrent updates for the same user cannot lose each
// other's changes. False when the table could not be read or written.
[[nodiscard]] bool UpdateMountTable(QOVAAuthHandle auth, const std::string& syncBase,
                                    QOVAFileObjList& records);

// Rewrites a server path that lies inside a mount ("<mount>/rest" becomes
// "<id>/rest") and sets `baseURL` to the mount's origin with a trailing "/".
// The first mount in map order whose path plus "/" occurs in `path` applies;
// the mount point itself is not translated. False, with both arguments
// unchanged, when no mount matched or the table could not be read.
[[nodiscard]] bool TranslateMountPath(QOVAAuthHandle auth, const std::string& syncBase,
                                      std::string& path, std::string& baseURL);

}  // namespace TavroQOVA
