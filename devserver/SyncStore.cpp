/*
 * Wraps one SQLite connection: the constructor opens the file, tunes it and creates the schema.
 * Prepare hands out cached statements, and Transaction brackets each unit of work with BEGIN
 * IMMEDIATE and COMMIT or ROLLBACK while holding the store mutex. A Statement borrows a cached
 * handle and resets it when it goes, so the next Prepare of the same SQL starts clean. An update
 * hook counts every row written to nodes into treeWrites_, which readers compare to tell whether
 * the tree changed.
 */
#include "SyncStore.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace devserver {

namespace {

// Every statement uses IF NOT EXISTS, so running the schema on an existing database leaves its
// data alone. In the unique (parent, name) index SQLite treats NULL parents as distinct, so it
// does not limit nodes without a parent.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS users("
    "  name TEXT PRIMARY KEY, root TEXT NOT NULL UNIQUE,"
    "  next_seq INTEGER NOT NULL DEFAULT 1,"   // sequence of the next journal entry
    "  floor_seq INTEGER NOT NULL DEFAULT 0,"  // entries up to here were dropped by a reset
    "  last_read INTEGER NOT NULL DEFAULT -1);"
    "CREATE TABLE IF NOT EXISTS nodes("
    "  id TEXT PRIMARY KEY, parent TEXT, name TEXT NOT NULL, kind INTEGER NOT NULL,"
    "  etag TEXT NOT NULL, created TEXT NOT NULL, modified TEXT NOT NULL,"
    "  content TEXT, size INTEGER NOT NULL DEFAULT 0, md5 TEXT NOT NULL DEFAULT '',"
    "  mime TEXT NOT NULL DEFAULT '', target TEXT, tags TEXT NOT NULL DEFAULT '');"
    "CREATE UNIQUE INDEX IF NOT EXISTS nodes_by_name ON nodes(parent, name);"
    "CREATE INDEX IF NOT EXISTS nodes_by_target ON nodes(target);"
    "CREATE TABLE IF NOT EXISTS mounts("
    "  node TEXT PRIMARY KEY, user TEXT NOT NULL, target TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mounts_by_target ON mounts(target);"
    "CREATE TABLE IF NOT EXISTS journal("
    "  user TEXT NOT NULL, seq INTEGER NOT NULL, path TEXT NOT NULL, dest TEXT NOT NULL,"
    "  entry TEXT NOT NULL, PRIMARY KEY(user, seq));"
    "CREATE TABLE IF NOT EXISTS listings("
    "  id TEXT NOT NULL, page INTEGER NOT NULL, user TEXT NOT NULL, made INTEGER NOT NULL,"
    "  pages INTEGER NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY(id, page));";

// SQLITE_ROW and SQLITE_DONE are normal results of stepping, so only other codes throw, carrying
// the connection's latest message.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

SyncStore::SyncStore(const std::string& file) {
  // NOMUTEX drops SQLite's own serialization of the connection; the store mutex held by each
  // Transaction takes its place.
  const int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // db_ can stay null when SQLite cannot allocate a handle; closing a null handle does nothing.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + file + ": " + message);
  }
  try {
    // Waits up to 5000 ms for locks held by other connections to the file before failing with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL;");
    Exec("PRAGMA synchronous=NORMAL;");
    // Room for the whole tree of a large account (load tests list 100,000
    // items): every listing page sums the user's tree, which otherwise reads
    // the database back from the file and spills its work to temporary files.
    Exec("PRAGMA cache_size=-131072;");
    Exec("PRAGMA temp_store=MEMORY;");
    Exec(kSchema);
    sqlite3_update_hook(
        db_,
        [](void* self, int, const char*, const char* table, sqlite3_int64) {
          // Fires for each inserted, updated or deleted row; only rows of the nodes table are
          // counted.
          if (std::strcmp(table, "nodes") == 0) ++static_cast<SyncStore*>(self)->treeWrites_;
        },
        this);
  } catch (...) {
    // The destructor does not run after a throwing constructor, so the connection is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SyncStore::~SyncStore() {
  // Cached statements are finalized first, because sqlite3_close refuses a connection that still
  // has unfinalized statements.
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  sqlite3_close(db_);
}

void SyncStore::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(std::string("SQLite: ") + message);
  }
}

SyncStore::Statement SyncStore::Prepare(const char* sql) {
  // Keyed by SQL text: each text is prepared once and kept until the store closes, and every
  // Statement for it wraps that same handle.
  auto found = cache_.find(sql);
  if (found != cache_.end()) return Statement(db_, found->second);
  sqlite3_stmt* statement = nullptr;
  Check(db_, sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), "prepare");
  cache_.emplace(sql, statement);
  return Statement(db_, statement);
}

SyncStore::Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(other.statement_) {
  // Only the object moved to resets the handle.
  other.statement_ = nullptr;
}

SyncStore::Statement::~Statement() {
  if (statement_) {
    // Resetting and clearing the bindings leaves the cached statement ready for its next Prepare.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
}

SyncStore::Statement& SyncStore::Statement::Bind(int index, const std::string& text) {
  Check(db_,
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT),
        "bind");
  return *this;
}

SyncStore::Statement& SyncStore::Statement::Bind(int index, std::int64_t value) {
  Check(db_, sqlite3_bind_int64(statement_, index, value), "bind");
  return *this;
}

SyncStore::Statement& SyncStore::Statement::BindNull(int index) {
  Check(db_, sqlite3_bind_null(statement_, index), "bind");
  return *this;
}

bool SyncStore::Statement::Step() {
  const int rc = sqlite3_step(statement_);
  Check(db_, rc, "step");
  // SQLITE_DONE gives false; every other code apart from SQLITE_ROW has already thrown in Check.
  return rc == SQLITE_ROW;
}

void SyncStore::Statement::Run() {
  while (Step()) {
  }
}

std::string SyncStore::Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  // A NULL column reads as an empty string; the byte count keeps embedded NUL characters.
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t SyncStore::Statement::Int(int column) const {
  return sqlite3_column_int64(statement_, column);
}

bool SyncStore::Statement::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// The mutex is locked in the member initializer, before BEGIN runs. If BEGIN throws, open_ stays
// false and the lock is released as the members unwind.
SyncStore::Transaction::Transaction(SyncStore& store) : store_(store), lock_(store.mutex_) {
  // IMMEDIATE takes the write lock at the start, so a transaction that writes later cannot fail to
  // upgrade from a read lock.
  store_.Exec("BEGIN IMMEDIATE;");
  open_ = true;
}

SyncStore::Transaction::~Transaction() {
  if (open_) {
    ++store_.treeWrites_;  // what was counted as written is undone: a change too
    try {
      store_.Exec("ROLLBACK;");
    } catch (...) {
    }
  }
}

void SyncStore::Transaction::Commit() {
  // If COMMIT throws, open_ stays true and the destructor rolls back.
  store_.Exec("COMMIT;");
  open_ = false;
}

// Rows changed by the most recent INSERT, UPDATE or DELETE on the connection.
std::int64_t SyncStore::Transaction::Changes() const { return sqlite3_changes(store_.db_); }

}  // namespace devserver
