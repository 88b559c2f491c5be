#pragma once
// The invariants of the two-device sync model, checked on snapshots of the
// three sides once every side has synced until nothing changes:
//   - device A, device B and the server hold identical trees (paths, kinds,
//     content MD5);
//   - no content is lost: every version the ledger still protects is present
//     on every side, at a name it had or as a conflict copy of such a name;
//   - no part file (".qova-part-*") remains anywhere;
//   - every row of each device's state database matches both trees.
//
// The ledger is the model's bookkeeping of what each side has seen. A
// version (identified by its MD5; every write of the model is unique
// content) becomes protected when a side writes it. It is released only when
// a side that held that exact version overwrote or deleted it; a deletion or
// overwrite of some other version never releases it.
//
// Thread safety: plain values and pure functions, no lock.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/CliFixture.h"

namespace sync_model {

// The engine's part files (".qova-part-*") and the transfer layer's
// temporary files inside them (".<part>.vexio-*").
inline bool IsPartName(const std::string& name) {
  return name.find(".qova-part-") != std::string::npos || name.find(".vexio-") != std::string::npos;
}

// One side's view of a path.
struct Item {
  bool folder = false;
  std::string md5;  // files: 32 lower-case hex digits
  std::int64_t size = 0;
  // Device sides only.
  std::uint64_t inode = 0;
  std::int64_t mtimeNs = 0;
  // Server side only, without quotes.
  std::string etag;

  bool operator==(const Item& other) const {
    return folder == other.folder && md5 == other.md5 && size == other.size &&
           inode == other.inode && mtimeNs == other.mtimeNs && etag == other.etag;
  }
};

// Relative path ("x/a.txt", no leading '/') -> item.
using Tree = std::map<std::string, Item>;

struct Snapshot {
  Tree tree;                           // part files are left out of it
  std::vector<std::string> partFiles;  // relative paths
  std::vector<std::string> oddItems;   // neither file nor folder (a symbolic link ...)
};

// One row of a device's state database, as the test reads it.
struct BaseRow {
  std::string path;
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t inode = 0;
  std::string md5;
  std::string remoteId;
  std::string etag;
};

using qova_cli_test::Md5Hex;
using qova_cli_test::ReadFile;

// For logs: the first digits of the MD5 and the size.
inline std::string DescribeContent(const std::string& content) {
  return Md5Hex(content).substr(0, 8) + " (" + std::to_string(content.size()) + " bytes)";
}

inline std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string StripQuotes(std::string tag) {
  if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    tag = tag.substr(1, tag.size() - 2);
  return tag;
}

// The name a conflict copy was made from: "a (conflict dev 2026-12-14 160700).txt"
// -> "a.txt", repeatedly for a copy of a copy. Other names stay as they are.
inline std::string OriginalName(std::string name) {
  // A second copy of the same second gets a number: "a (conflict d 2026-12-14 160700) 2.txt".
  static const std::regex copy(R"( \(conflict .* \d{4}-\d{2}-\d{2} \d{6}\)( \d+)?)");
  std::smatch match;
  while (std::regex_search(name, match, copy)) name = match.prefix().str() + match.suffix().str();
  return name;
}

// Walks a device folder without following links: files with their MD5,
// inode and modification time, folders with their inode.
inline Snapshot ScanDevice(const std::string& root) {
  namespace fs = std::filesystem;
  Snapshot snap;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    const std::string full = it->path().string();
    const std::string rel = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;  // gone while walking
    if (IsPartName(BaseName(rel))) {
      snap.partFiles.push_back(rel);
      continue;
    }
    Item item;
    item.inode = st.st_ino;
    item.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      item.folder = true;
    } else if (S_ISREG(st.st_mode)) {
      const std::string content = ReadFile(full);
      item.md5 = Md5Hex(content);
      item.size = static_cast<std::int64_t>(content.size());
    } else {
      snap.oddItems.push_back(rel);
      continue;
    }
    snap.tree[rel] = item;
  }
  return snap;
}

// The model's record of versions: which must survive, under which names each
// was written, and which names renames joined.
class VersionLedger {
 public:
  // A side wrote `md5` at a path named `name` ("" content is never tracked:
  // every empty file has the same MD5).
  void Written(const std::string& md5, const std::string& name, const std::string& origin) {
    if (md5 == kEmptyMd5) return;
    Version& version = versions_[md5];
    version.names.insert(name);
    version.released = false;
    if (version.origin.empty()) version.origin = origin;
    version.history += "; written by " + origin + " as " + name;
  }
  // A side that held `md5` overwrote or deleted it (`by`: the operation).
  void Released(const std::string& md5, const std::string& by) {
    auto found = versions_.find(md5);
    if (found == versions_.end()) return;
    found->second.released = true;
    found->second.history += "; released by " + by;
  }
  // A file named `from` was renamed to `to` on some side. Names joined so
  // are one class: whatever was written under one of them may end up under
  // any (an edit follows a move made on another side).
  void Renamed(const std::string& from, const std::string& to) {
    // A conflict copy renamed stands for the name it was made from.
    const std::string a = Find(OriginalName(from)), b = Find(OriginalName(to));
    if (a != b) aliases_[a] = b;
  }
  // The class of `name` (its representative).
  std::string Find(const std::string& name) const {
    std::string at = name;
    for (auto found = aliases_.find(at); found != aliases_.end(); found = aliases_.find(at))
      at = found->second;
    return at;
  }

  struct Version {
    std::set<std::string> names;
    std::string origin;   // which side and operation wrote it first, for messages
    std::string history;  // what the ledger heard of it, for messages
    bool released = false;
  };
  const std::map<std::string, Version>& Versions() const { return versions_; }

  static constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

 private:
  std::map<std::string, Version> versions_;
  std::map<std::string, std::string> aliases_;  // name -> a name of its class
};

struct DeviceState {
  std::string name;  // "A", "B"
  Snapshot snap;
  std::vector<BaseRow> rows;
  bool rowsRead = false;  // false: the database could not be read (reported)
  std::string rowsError;
};

namespace detail {

inline std::string Describe(const Item& item) {
  if (item.folder) return "folder";
  return "file " + item.md5.substr(0, 8) + " (" + std::to_string(item.size) + " bytes)";
}

inline void CompareTrees(const std::string& leftName, const Tree& left,
                         const std::string& rightName, const Tree& right,
                         std::vector<std::string>& out) {
  for (const auto& [path, item] : left) {
    auto found = right.find(path);
    if (found == right.end())
      out.push_back("tree: " + path + " is a " + Describe(item) + " on " + leftName +
                    " and missing on " + rightName);
    else if (found->second.folder != item.folder || found->second.md5 != item.md5)
      out.push_back("tree: " + path + " is a " + Describe(item) + " on " + leftName + " but a " +
                    Describe(found->second) + " on " + rightName);
  }
  for (const auto& [path, item] : right)
    if (!left.count(path))
      out.push_back("tree: " + path + " is a " + Describe(item) + " on " + rightName +
                    " and missing on " + leftName);
}

inline void CheckRows(const DeviceState& device, const Tree& server,
                      std::vector<std::string>& out) {
  const std::string who = "database of " + device.name + ": ";
  if (!device.rowsRead) {
    out.push_back(who + "cannot be read: " + device.rowsError);
    return;
  }
  const Tree& local = device.snap.tree;
  std::set<std::string> seen;
  for (const BaseRow& row : device.rows) {
    if (!seen.insert(row.path).second) out.push_back(who + "two rows for " + row.path);
    auto here = local.find(row.path);
    auto there = server.find(row.path);
    if (here == local.end() || there == server.end()) {
      out.push_back(who + "row " + row.path + " but the item is missing " +
                    (here == local.end() ? "locally" : "on the server"));
      continue;
    }
    const Item& l = here->second;
    const Item& r = there->second;
    if (row.folder != l.folder) {
      out.push_back(who + row.path + " recorded as a " + (row.folder ? "folder" : "file"));
      continue;
    }
    if (row.inode != l.inode)
      out.push_back(who + row.path + " records inode " + std::to_string(row.inode) +
                    ", the disk has " + std::to_string(l.inode));
    if (row.folder) continue;
    if (row.md5 != l.md5 || row.md5 != r.md5)
      out.push_back(who + row.path + " records MD5 " + row.md5 + ", local " + l.md5 + ", server " +
                    r.md5);
    if (row.size != l.size)
      out.push_back(who + row.path + " records size " + std::to_string(row.size) +
                    ", the disk has " + std::to_string(l.size));
    if (row.mtimeNs != l.mtimeNs)
      out.push_back(who + row.path + " records mtime " + std::to_string(row.mtimeNs) +
                    ", the disk has " + std::to_string(l.mtimeNs));
    if (StripQuotes(row.etag) != r.etag)
      out.push_back(who + row.path + " records entity tag " + row.etag + ", the server has " +
                    r.etag);
  }
  for (const auto& [path, item] : local)
    if (!seen.count(path)) out.push_back(who + "no row for " + path);
}

}  // namespace detail

// Every violated invariant as one readable line; empty when all hold.
inline std::vector<std::string> CheckConverged(const DeviceState& a, const DeviceState& b,
                                               const Snapshot& server,
                                               const VersionLedger& ledger) {
  std::vector<std::string> out;
  detail::CompareTrees("A", a.snap.tree, "the server", server.tree, out);
  detail::CompareTrees("B", b.snap.tree, "the server", server.tree, out);

  const std::vector<std::pair<std::string, const Snapshot*>> sides{
      {"A", &a.snap}, {"B", &b.snap}, {"the server", &server}};
  for (const auto& [name, snap] : sides) {
    for (const auto& part : snap->partFiles)
      out.push_back("part file left on " + name + ": " + part);
    for (const auto& odd : snap->oddItems)
      out.push_back("neither file nor folder on " + name + ": " + odd);
  }

  for (const auto& [md5, version] : ledger.Versions()) {
    if (version.released) continue;
    for (const auto& [name, snap] : sides) {
      std::vector<std::string> at;
      for (const auto& [path, item] : snap->tree)
        if (!item.folder && item.md5 == md5) at.push_back(path);
      if (at.empty()) {
        out.push_back("lost: version " + md5.substr(0, 8) + " (written by " + version.origin +
                      " as " + *version.names.begin() + ") is missing on " + name + " (" +
                      version.history.substr(2) + ")");
        continue;
      }
      // A side may have written the version into a conflict copy itself.
      std::set<std::string> classes;
      for (const auto& known : version.names) classes.insert(ledger.Find(OriginalName(known)));
      bool named = false;
      for (const auto& path : at)
        named |= classes.count(ledger.Find(OriginalName(BaseName(path)))) > 0;
      if (!named)
        out.push_back("misplaced: version " + md5.substr(0, 8) + " (written by " + version.origin +
                      " as " + *version.names.begin() + ") is on " + name + " only as " +
                      at.front());
    }
  }

  detail::CheckRows(a, server.tree, out);
  detail::CheckRows(b, server.tree, out);
  return out;
}

}  // namespace sync_model
