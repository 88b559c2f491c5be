#pragma once
// The library's persistent settings and state: a tree of text values addressed
// by dotted paths ("QOVA.System.Network.RetryCnt"), kept in one XML file.
//
// Because another process may change the file between two uses, callers work
// in access blocks: BeginAccess (takes the lock and re-reads the file, unless
// it is still the very file last read or written), any
// number of Get/GetList/Put/PutList/Remove, EndAccess (writes the file back if
// something changed and releases the lock). QOVAPropStoreAccess does the same
// for one scope.
//
// Paths: components are separated by "."; a component cannot hold a "." (the
// callers replace it by "_"). Each component becomes an XML element name, so
// every character that would break an element's markup (white space, control
// characters, / < > & " ' = ? !) is stored as "_", and an empty component (as in
// "a..b" or a trailing ".") as "_". Every operation applies the same mapping,
// so a key always finds what was stored under it.
//
// Values are stored as text (Boost.PropertyTree's stream conversion: a bool is
// "true"/"false"). Supported types: std::uint16_t, std::int32_t,
// std::uint32_t, std::int64_t, std::uint64_t, float, double, bool, std::string
// and std::list of each. On Linux int, unsigned, long and unsigned long are
// among them; long long is not.
//
// Thread safety: every operation may be called from any thread. One recursive
// mutex guards all members; each operation holds it for its own duration and
// BeginAccess holds it until the matching EndAccess on the same thread, so an
// access block is atomic against other threads of this process (not against
// other processes). This lock is the innermost of the library's locks (engine
// lock, then connection registry, then this one): code inside an access block
// must not take the other two.

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "qova/QOVAFilePath.h"

namespace TavroQOVA {

template <typename T>
struct IsPropStoreValue
    : std::integral_constant<
          bool, std::is_same<T, std::uint16_t>::value || std::is_same<T, std::int32_t>::value ||
                    std::is_same<T, std::uint32_t>::value || std::is_same<T, std::int64_t>::value ||
                    std::is_same<T, std::uint64_t>::value || std::is_same<T, float>::value ||
                    std::is_same<T, double>::value || std::is_same<T, bool>::value ||
                    std::is_same<T, std::string>::value> {};

class QOVAPropStore {
 public:
  // The process-wide store, created on first use (thread-safe) and destroyed
  // at process exit.
  static QOVAPropStore& Instance();

  // A store of its own with no file, independent of Instance(); for tests and
  // tools that must not share the process-wide state.
  QOVAPropStore();
  ~QOVAPropStore();
  QOVAPropStore(const QOVAPropStore&) = delete;
  QOVAPropStore& operator=(const QOVAPropStore&) = delete;

  // Points the store at `path`. An existing file is loaded as Load does, except
  // that a file a crash tore (empty, blank, or a complete store followed by
  // zero bytes) is accepted with what it holds and written back whole at
  // once. A missing one is created, readable by the user alone and holding
  // only the XML declaration, when `createIfMissing`; its folder must exist.
  // The new file is written under a temporary name and then given its own, so
  // the name never holds an empty file. Opening the path that the last
  // successful Open opened returns true without re-reading the file.
  // Temporary files that a writer killed mid-save left beside the file are
  // removed once they are ten minutes old.
  [[nodiscard]] bool Open(const QOVAFilePath& path, bool createIfMissing);
  // The file the last Open named (empty before any): its folder is the
  // library's state folder.
  QOVAFilePath FilePath() const;
  // Re-reads the file into the tree. False when there is no file or it cannot
  // be read or parsed (also when it is empty, holds a NUL byte or a character
  // reference to one, nests deeper than any file of ours or exceeds
  // kMaxFileSize); the tree then keeps its previous content. Text outside the
  // elements is dropped: it holds no setting and could not be written back.
  bool Load();
  // Writes the tree when it has changed since the last load or save, replacing
  // the file atomically (a complete new file is renamed over the old one). Never
  // recreates a file that was deleted: returns false and keeps the changes.
  // A failed write is logged (channel "qova", error level) once per cause
  // until a write succeeds again.
  bool Save();

  // Takes the lock (held until EndAccess) and returns the result of Load. A
  // nested block whose outer blocks hold unsaved changes keeps the tree as it
  // is (re-reading would drop them) and returns true.
  bool BeginAccess();
  // Calls Save, then releases the lock taken by BeginAccess. Ignored when the
  // calling thread has no open access block. A caller that must know whether
  // its changes reached the file calls Save inside the block: true there
  // means they did (EndAccess then has nothing left to write).
  void EndAccess();

  // Test seam: step `step` (counted from 0: creating the temporary file, each
  // write, flush, close, rename) of every file write of this store fails with
  // `error`, as on a full disk or a read-only folder, until called with -1.
  void FailWriteStep(int step, int error);

  // Converts the text at `path`; false (and `value` untouched) when the node is
  // missing or its text does not convert. A string Get of an existing node
  // always succeeds.
  template <typename T>
  bool Get(const std::string& path, T& value) const {
    static_assert(IsPropStoreValue<T>::value, "not a type the property store holds");
    return GetValue(path, value);
  }
  // Appends each "QOVA_LI" child of the node at `path` to `values`, in file
  // order; true when at least one was appended. Stops with false at the first
  // item that does not convert (the items before it stay appended).
  template <typename T>
  bool GetList(const std::string& path, std::list<T>& values) const {
    static_assert(IsPropStoreValue<T>::value, "not a type the property store holds");
    return GetListValues(path, values);
  }
  // Sets the node at `path` (creating missing nodes; with `add`, always appends
  // a new last node of that name) and marks the store changed. NUL characters
  // of a string are dropped: the file could not hold them.
  template <typename T>
  void Put(const std::string& path, const T& value, bool add = false) {
    static_assert(IsPropStoreValue<T>::value, "not a type the property store holds");
    PutValue(path, value, add);
  }
  void Put(const std::string& path, const char* value, bool add = false) {
    PutValue(path, std::string(value ? value : ""), add);
  }
  // Appends every item as a new "QOVA_LI" child of `path`. Existing items stay:
  // Remove the path first to replace a list.
  template <typename T>
  void PutList(const std::string& path, const std::list<T>& values) {
    static_assert(IsPropStoreValue<T>::value, "not a type the property store holds");
    PutListValues(path, values);
  }
  // Erases every child named by the last component of `path` from its parent
  // and marks the store changed; true also when nothing matched. False when
  // `path` has no "." (top-level elements stay) or the parent is missing.
  bool Remove(const std::string& path);

  // Files beyond this size are not read: the store holds settings and a few
  // keys per user, so such a file is damaged, and parsing it would cost memory
  // in proportion.
  static constexpr std::uint64_t kMaxFileSize = 16u << 20;

 private:
  template <typename T>
  bool GetValue(const std::string& path, T& value) const;
  template <typename T>
  bool GetListValues(const std::string& path, std::list<T>& values) const;
  template <typename T>
  void PutValue(const std::string& path, const T& value, bool add);
  template <typename T>
  void PutListValues(const std::string& path, const std::list<T>& values);

  // The identity of the file's content that tree_ holds (after a load or our
  // own save), so that an access block need not parse a file nobody has
  // replaced or written since. Not taken while the file's modification time
  // is too recent to tell two writes apart.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool valid = false;
  };
  bool StillLoaded() const;
  // The operations under the lock. `failure` receives a log line to be
  // written once the lock is released (empty when there is none).
  bool OpenLocked(const QOVAFilePath& path, bool createIfMissing, std::string& failure);
  bool LoadLocked(bool acceptTorn, std::string& failure);
  bool SaveLocked(std::string& failure);
  // The log line for a write's outcome (0: success); empty when this cause
  // was logged already.
  std::string WriteFailure(int error);
  static void LogFailure(const std::string& failure);

  // All members below are guarded by mutex_.
  FileStamp loaded_;
  bool changed_;  // set by writes and removals, cleared by load/save
  mutable std::recursive_mutex mutex_;
  QOVAFilePath path_;  // empty until the first Open
  bool pathOpened_;    // the last Open of Path succeeded
  int accessDepth_;    // open access blocks (all on the lock's owner)
  std::unique_ptr<boost::property_tree::ptree> tree_;
  int loggedWriteError_;  // errno of the last logged write failure; 0 after a success
  int failStep_;          // set by FailWriteStep; -1: none
  int failError_;
};

// One access block for the lifetime of the object, so an early return or an
// exception cannot leave the store locked.
class QOVAPropStoreAccess {
 public:
  explicit QOVAPropStoreAccess(QOVAPropStore& store)
      : store_(store), loaded_(store.BeginAccess()) {}
  ~QOVAPropStoreAccess() { store_.EndAccess(); }
  QOVAPropStoreAccess(const QOVAPropStoreAccess&) = delete;
  QOVAPropStoreAccess& operator=(const QOVAPropStoreAccess&) = delete;

  // The result of BeginAccess: whether the file was (re-)read.
  bool FileLoaded() const { return loaded_; }

 private:
  QOVAPropStore& store_;
  const bool loaded_;
};

}  // namespace TavroQOVA
