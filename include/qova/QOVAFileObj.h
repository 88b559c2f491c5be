#pragma once
// Remote items as listings and journal reads produce them, their lists, and
// the option enumerations of the file operations.
//
// Thread safety: plain values with no lock. Distinct objects may be used from
// distinct threads; a shared object needs outside locking once any thread
// modifies it.

#include <cstdint>
#include <string>
#include <vector>

#include "qova/QOVAExport.h"
#include "qova/QOVAWString.h"

namespace TavroQOVA {

// Accepted by the upload and download operations and not interpreted.
enum QOVAFileTransferOpts {
  FILE_TRANSFER_DEFAULT = 0,
};

// Which collections GetCollectionList lists. Only COLLECTION_LIST_MOUNTS is
// served; the other two are answered "not supported", any other value
// "invalid parameter". The fixed underlying type makes every int a valid
// value, so such a value is a defined input, not undefined behaviour.
enum QOVACollectionListMode : int {
  COLLECTION_LIST_ALL = 1,
  COLLECTION_LIST_MOUNTS = 2,
  COLLECTION_LIST_SHARED = 3,
};

// One remote item. Server paths are UTF-8; names and folders as the
// application sees them are UTF-16.
class QOVA_EXPORT QOVAFileObj {
 public:
  enum FILEOBJTYPE {
    FILEOBJ_ASSET = 0,       // a file
    FILEOBJ_COLLECTION = 1,  // a folder
    FILEOBJ_MOUNT = 2,       // a mount point
    FILEOBJ_TAGGED = 3,      // a journal entry with only tags and a link
    FILEOBJ_ERROR = 4,       // a journal entry that reports an error
  };

  // The values of ChangeType.
  enum CHANGEKIND {
    CHANGE_CREATED = 0,
    CHANGE_DELETED = 1,
    CHANGE_UPDATED = 2,
    CHANGE_TAGS_UPDATED = 3,
    CHANGE_MOVED = 4,
    CHANGE_REJECTED = 7,  // also given to error entries
    CHANGE_NONE = 8,      // the default, and any change word not known
  };

  QOVAFileObj();
  QOVAFileObj(const QOVAFileObj& other);
  QOVAFileObj& operator=(const QOVAFileObj& other);
  // Moves let lists of a hundred thousand items grow and be handed on
  // without copying every string of every item.
  QOVAFileObj(QOVAFileObj&& other) noexcept;
  QOVAFileObj& operator=(QOVAFileObj&& other) noexcept;
  virtual ~QOVAFileObj();

  FILEOBJTYPE Type;
  // The journal page that carried the item did not have "userJournal" set.
  bool NotUserJournal;
  std::int64_t Size;  // bytes, of an asset
  // Host-form folder that ParentPath is relative to, after the path fix-up.
  QOVAWString BasePath;
  // A server path ending in "/" as produced; after the fix-up relative to
  // BasePath and beginning with a separator.
  QOVAWString ParentPath;
  QOVAWString Name;
  std::string Id;
  std::string ETag;
  std::string MD5;
  int MD5Present;  // 1 when MD5 was reported
  std::string RequestId;
  int ChangeType;            // a CHANGEKIND value
  std::string Modification;  // the change word as received
  std::string Origin;        // scheme and host of the journal page
  std::vector<std::string> Tags;
  std::string Created;
  std::string Modified;
  std::string ChangeTime;
  std::int64_t CreatedTime;      // Created as parsed
  std::int64_t ModifiedTime;     // Modified as parsed
  std::int64_t ChangeTimeValue;  // ChangeTime as parsed
  QOVAWString DestParentPath;    // destination folder of a move
  QOVAWString DestName;          // destination name of a move
  std::string ErrorCause;
  std::string ErrorMessage;
};

// Items in service order, and what a journal page says about itself; only
// journal reads set the four added fields.
class QOVA_EXPORT QOVAFileObjList : public std::vector<QOVAFileObj> {
 public:
  QOVAFileObjList();
  QOVAFileObjList(const QOVAFileObjList& other);
  QOVAFileObjList& operator=(const QOVAFileObjList& other);
  QOVAFileObjList(QOVAFileObjList&& other) noexcept;
  QOVAFileObjList& operator=(QOVAFileObjList&& other) noexcept;
  virtual ~QOVAFileObjList();

  bool FullListing;  // a full listing rather than a delta
  bool NotUserJournal;
  std::int64_t QuotaAvailable;  // bytes, never below 0
  std::int64_t QuotaTotal;      // bytes
};

}  // namespace TavroQOVA
