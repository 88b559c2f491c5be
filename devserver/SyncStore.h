#pragma once
// The sync service's SQLite database (WAL mode): users, the resource tree,
// mounts, the journals and the pages of full listings.
//
// Locking: one mutex guards the connection and every statement. All access
// goes through a Transaction, which holds that mutex for its lifetime, so a
// Transaction is also the unit of atomicity; never open two on one thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace devserver {

class SyncStore {
 public:
  // Opens (creating when needed) the database file; throws std::runtime_error.
  explicit SyncStore(const std::string& file);
  ~SyncStore();
  SyncStore(const SyncStore&) = delete;
  SyncStore& operator=(const SyncStore&) = delete;

  // A prepared statement from the store's cache, reset when the object goes.
  class Statement {
   public:
    Statement(Statement&& other) noexcept;
    ~Statement();
    Statement& Bind(int index, const std::string& text);
    Statement& Bind(int index, std::int64_t value);
    Statement& BindNull(int index);
    bool Step();  // true while a row is available; throws on an error
    void Run();   // steps to completion
    std::string Text(int column) const;
    std::int64_t Int(int column) const;
    bool IsNull(int column) const;

   private:
    friend class SyncStore;
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    sqlite3* db_;
    sqlite3_stmt* statement_;
  };

  class Transaction {
   public:
    explicit Transaction(SyncStore& store);  // BEGIN IMMEDIATE under the store mutex
    ~Transaction();                          // rolls back unless committed
    void Commit();
    Statement Prepare(const char* sql) { return store_.Prepare(sql); }
    std::int64_t Changes() const;
    // Rows of the nodes table written through this store since it opened
    // (rolled-back writes included): a reading unchanged since an earlier
    // one means the tree is unchanged too, so sums over it can be reused.
    std::uint64_t TreeWrites() const { return store_.treeWrites_; }

   private:
    SyncStore& store_;
    std::unique_lock<std::mutex> lock_;
    bool open_ = false;
  };

 private:
  Statement Prepare(const char* sql);
  void Exec(const char* sql);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::uint64_t treeWrites_ = 0;  // guarded by mutex_ (counted by SQLite's update hook)
};

}  // namespace devserver
