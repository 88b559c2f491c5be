#include "foldersync/SyncStateDb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace TavroQOVA {
namespace foldersync {

namespace {

// Version 1: the meta and items tables below. A database written by a newer
// library may hold facts this one would misread, so it is refused.
const int kSchemaVersion = 1;
const char kSchemaKey[] = "schema_version";

// A prepared statement, reset after each use so it can be run again.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* Get() { return stmt_; }
  void Text(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Int(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // SQLITE_DONE or SQLITE_ROW; anything else is an error.
  int Step() { return sqlite3_step(stmt_); }
  // Runs a statement that returns no rows.
  bool Run() {
    const bool ok = Step() == SQLITE_DONE;
    Reset();
    return ok;
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string ColumnText(int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// True for a relative path as the trees use them.
bool IsTreePath(const std::string& path) {
  return !path.empty() && path.front() != '/' && path.back() != '/';
}

class SqliteStateDb final : public SyncStateDb {
 public:
  ~SqliteStateDb() override {
    // Statements first: a connection with live statements does not close.
    put_.reset();
    erase_.reset();
    move_.reset();
    load_.reset();
    getValue_.reset();
    setValue_.reset();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    sqlite3_close_v2(db_);
  }

  bool Init(const std::string& file, std::string& error);

  bool Load(SyncTree& base, std::string& error) override {
    base.clear();
    Statement& q = *load_;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      SyncEntry entry;
      entry.kind = sqlite3_column_int(q.Get(), 1) == 1 ? EntryKind::Folder : EntryKind::File;
      entry.size = sqlite3_column_int64(q.Get(), 2);
      entry.mtimeNs = sqlite3_column_int64(q.Get(), 3);
      entry.inode = static_cast<std::uint64_t>(sqlite3_column_int64(q.Get(), 4));
      entry.md5 = q.ColumnText(5);
      entry.remoteId = q.ColumnText(6);
      entry.etag = q.ColumnText(7);
      // Rows come in path order, the map's own order: each goes at the end.
      base.emplace_hint(base.end(), q.ColumnText(0), std::move(entry));
    }
    q.Reset();
    if (rc != SQLITE_DONE) return Fail("reading the state", error);
    return true;
  }

  bool Apply(const std::vector<BaseChange>& changes, std::string& error) override {
    if (!begin_->Run()) return Fail("starting a transaction", error);
    for (const BaseChange& change : changes) {
      if (!ApplyOne(change, error)) {
        rollback_->Run();
        return false;
      }
    }
    if (!commit_->Run()) {
      std::string why = sqlite3_errmsg(db_);
      rollback_->Run();
      error = "committing the state: " + why;
      return false;
    }
    return true;
  }

  std::string GetValue(const std::string& key) override {
    Statement& q = *getValue_;
    q.Text(1, key);
    std::string value;
    if (q.Step() == SQLITE_ROW) value = q.ColumnText(0);
    q.Reset();
    return value;
  }

  bool SetValue(const std::string& key, const std::string& value, std::string& error) override {
    if (key == kSchemaKey) {
      error = "the schema version is not a value to set";
      return false;
    }
    return Store(key, value, error);
  }

 private:
  bool Store(const std::string& key, const std::string& value, std::string& error) {
    setValue_->Text(1, key);
    setValue_->Text(2, value);
    if (!setValue_->Run()) return Fail("storing a value", error);
    return true;
  }

  bool Fail(const std::string& what, std::string& error) {
    error = what + ": " + sqlite3_errmsg(db_);
    return false;
  }

  bool Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }

  // Binds the subtree of `path` as parameters first..first+2: the path itself
  // and the half-open range [path + "/", path + "0") that holds exactly the
  // paths below it ('0' is the byte after '/'). Ranges instead of LIKE, so no
  // character of a name is ever read as a pattern.
  static void BindSubtree(Statement& q, int first, const std::string& path) {
    q.Text(first, path);
    q.Text(first + 1, path + "/");
    q.Text(first + 2, path + "0");
  }

  bool ApplyOne(const BaseChange& change, std::string& error) {
    if (!IsTreePath(change.path)) {
      error = "not a relative path: \"" + change.path + "\"";
      return false;
    }
    switch (change.kind) {
      case BaseChange::Kind::Put: {
        Statement& q = *put_;
        const SyncEntry& e = change.entry;
        q.Text(1, change.path);
        q.Int(2, e.kind == EntryKind::Folder ? 1 : 0);
        q.Int(3, e.size);
        q.Int(4, e.mtimeNs);
        q.Int(5, static_cast<std::int64_t>(e.inode));
        q.Text(6, e.md5);
        q.Text(7, e.remoteId);
        q.Text(8, e.etag);
        if (!q.Run()) return Fail("recording " + change.path, error);
        return true;
      }
      case BaseChange::Kind::Erase:
        BindSubtree(*erase_, 1, change.path);
        if (!erase_->Run()) return Fail("forgetting " + change.path, error);
        return true;
      case BaseChange::Kind::MoveSubtree: {
        const std::string& from = change.path;
        const std::string& to = change.destPath;
        if (!IsTreePath(to) || IsSameOrBelow(to, from) || IsSameOrBelow(from, to)) {
          if (from == to) return true;
          error = "cannot move \"" + from + "\" to \"" + to + "\"";
          return false;
        }
        // Whatever the base still says about the destination is outdated once
        // the item moved there (the move itself refuses to replace anything).
        BindSubtree(*erase_, 1, to);
        if (!erase_->Run()) return Fail("clearing " + to, error);
        Statement& q = *move_;
        q.Text(1, to);
        q.Int(2, static_cast<std::int64_t>(from.size()) + 1);
        BindSubtree(q, 3, from);
        if (!q.Run()) return Fail("moving " + from, error);
        return true;
      }
    }
    error = "unknown change";
    return false;
  }

  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> put_, erase_, move_, load_, getValue_, setValue_;
  std::unique_ptr<Statement> begin_, commit_, rollback_;
};

bool SqliteStateDb::Init(const std::string& file, std::string& error) {
  // The state names every synced file: readable by its user only. Created
  // here first, because SQLite would create it with the umask's mode; the
  // journal files it makes later copy the database file's mode.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  ::close(fd);

  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    error = "cannot open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  // Another process on the same pair (which the engine prevents with its own
  // lock) would make us wait briefly rather than fail at once.
  sqlite3_busy_timeout(db_, 5000);

  // WAL: a commit is one append, and a killed process leaves the last
  // committed step. synchronous=NORMAL: in WAL mode that still survives any
  // process crash; only a power loss or kernel crash can roll back the last
  // few commits, which leaves an older base. An older base only ever makes
  // the engine see more changes than there were (a conflict copy or a
  // re-download, both checked against the files themselves), never a loss,
  // while FULL would cost an fsync per synced item.
  std::string mode;
  {
    Statement journal;
    if (!journal.Prepare(db_, "PRAGMA journal_mode=WAL") || journal.Step() != SQLITE_ROW)
      return Fail("setting the journal mode", error);
    mode = journal.ColumnText(0);
  }
  if (mode != "wal") {
    error = "the state database cannot use a write-ahead log (journal mode " + mode + ")";
    return false;
  }
  if (!Exec("PRAGMA synchronous=NORMAL", error)) return false;

  if (!Exec("BEGIN IMMEDIATE;"
            "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)"
            " WITHOUT ROWID;",
            error))
    return false;
  auto abort = [&](const std::string& why) {
    std::string ignored;
    Exec("ROLLBACK", ignored);
    error = why;
    return false;
  };
  getValue_ = std::make_unique<Statement>();
  setValue_ = std::make_unique<Statement>();
  if (!getValue_->Prepare(db_, "SELECT value FROM meta WHERE key = ?1") ||
      !setValue_->Prepare(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)"))
    return abort(std::string("preparing: ") + sqlite3_errmsg(db_));
  const std::string stored = GetValue(kSchemaKey);
  if (stored.empty()) {
    // Paths compare as bytes (BINARY), the order of the trees' std::map.
    std::string why;
    if (!Exec("CREATE TABLE items(path TEXT PRIMARY KEY, kind INTEGER NOT NULL,"
              " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL,"
              " md5 TEXT NOT NULL, remote_id TEXT NOT NULL, etag TEXT NOT NULL) WITHOUT ROWID",
              why) ||
        !Store(kSchemaKey, std::to_string(kSchemaVersion), why))
      return abort(why);
  } else if (std::atoi(stored.c_str()) > kSchemaVersion) {
    return abort(file + " was written by a newer version (state schema " + stored + ")");
  } else if (std::atoi(stored.c_str()) < 1) {
    return abort(file + " has an unreadable state schema version \"" + stored + "\"");
  }
  if (!Exec("COMMIT", error)) return false;

  struct {
    std::unique_ptr<Statement>& target;
    const char* sql;
  } statements[] = {
      {put_,
       "INSERT OR REPLACE INTO items(path, kind, size, mtime_ns, inode, md5, remote_id, etag)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {erase_, "DELETE FROM items WHERE path = ?1 OR (path >= ?2 AND path < ?3)"},
      {move_,
       // substr counts characters in text and bytes in a blob; the prefix
       // length is in bytes.
       "UPDATE items SET path = ?1 || substr(CAST(path AS BLOB), ?2)"
       " WHERE path = ?3 OR (path >= ?4 AND path < ?5)"},
      {load_,
       "SELECT path, kind, size, mtime_ns, inode, md5, remote_id, etag FROM items ORDER BY path"},
      {begin_, "BEGIN IMMEDIATE"},
      {commit_, "COMMIT"},
      {rollback_, "ROLLBACK"},
  };
  for (auto& s : statements) {
    s.target = std::make_unique<Statement>();
    if (!s.target->Prepare(db_, s.sql)) return Fail("preparing the state's statements", error);
  }
  return true;
}

}  // namespace

std::unique_ptr<SyncStateDb> SyncStateDb::Open(const std::string& file, std::string& error) {
  auto db = std::make_unique<SqliteStateDb>();
  if (!db->Init(file, error)) return nullptr;
  return db;
}

}  // namespace foldersync
}  // namespace TavroQOVA
