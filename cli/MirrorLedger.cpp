#include "MirrorLedger.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "PartFile.h"

namespace qovacli {

namespace {

const char kWrittenFile[] = "/written";
const char kSkippedFile[] = "/skipped";

// Replaces `path` by `content` so that a kill leaves the old or the new file.
void WriteWhole(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  FILE* out = std::fopen(temp.c_str(), "w");
  if (!out) return;
  const bool ok = std::fwrite(content.data(), 1, content.size(), out) == content.size() &&
                  std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  std::fclose(out);
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return;
  std::remove(temp.c_str());
}

}  // namespace

// Erases the entries of an ordered container keyed by path at or below `path`.
template <typename Container, typename KeyOf>
bool EraseAtOrBelow(Container& entries, const std::string& path, KeyOf keyOf) {
  bool changed = false;
  // Everything below "/a" sorts after "/a" and shares its prefix.
  for (auto it = entries.lower_bound(path);
       it != entries.end() && keyOf(*it).compare(0, path.size(), path) == 0;) {
    if (IsAtOrBelow(keyOf(*it), path)) {
      it = entries.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

void MirrorLedger::Load(const std::string& stateDir) {
  stateDir_ = stateDir;
  written_.clear();
  skipped_.clear();
  std::ifstream written(stateDir + kWrittenFile);
  std::string md5, previous, path;
  // "<md5> <previous md5 or -> <path>"
  while (written >> md5 >> previous && std::getline(written >> std::ws, path))
    written_[path] = {md5, previous == "-" ? "" : previous};
  std::ifstream skipped(stateDir + kSkippedFile);
  while (std::getline(skipped, path))
    if (!path.empty()) skipped_.insert(path);
}

void MirrorLedger::Clear() {
  written_.clear();
  skipped_.clear();
  Save();
}

void MirrorLedger::Save() const {
  if (stateDir_.empty()) return;
  std::string text;
  for (const auto& [path, record] : written_)
    text +=
        record.md5 + ' ' + (record.previous.empty() ? "-" : record.previous) + ' ' + path + '\n';
  WriteWhole(stateDir_ + kWrittenFile, text);
  text.clear();
  for (const auto& path : skipped_) text += path + '\n';
  WriteWhole(stateDir_ + kSkippedFile, text);
  SyncFolder(stateDir_);
}

void MirrorLedger::Wrote(const std::string& path, const std::string& md5,
                         const std::string& current) {
  Record& record = written_[path];
  if (record.md5 == md5 && record.previous == current) return;
  record = {md5, current};
  Save();
}

bool MirrorLedger::IsOurs(const std::string& path, const std::string& md5) const {
  const auto found = written_.find(path);
  return found != written_.end() && !md5.empty() &&
         (found->second.md5 == md5 || found->second.previous == md5);
}

void MirrorLedger::Copy(const std::string& from, const std::string& to) {
  std::map<std::string, Record> copies;
  for (const auto& [path, record] : written_)
    if (IsAtOrBelow(path, from)) copies[to + path.substr(from.size())] = record;
  if (copies.empty()) return;
  for (auto& [path, record] : copies) written_[path] = record;
  Save();
}

void MirrorLedger::Forget(const std::string& path) {
  if (EraseAtOrBelow(written_, path,
                     [](const auto& entry) -> const std::string& { return entry.first; }))
    Save();
}

bool MirrorLedger::Skipped(const std::string& path) {
  if (!skipped_.insert(path).second) return false;
  Save();
  return true;
}

void MirrorLedger::Unskip(const std::string& path, bool below) {
  if (!below) {
    if (skipped_.erase(path)) Save();
    return;
  }
  if (EraseAtOrBelow(skipped_, path,
                     [](const std::string& entry) -> const std::string& { return entry; }))
    Save();
}

}  // namespace qovacli
