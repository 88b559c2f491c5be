#include "MirrorLedger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "PartFile.h"

namespace qovacli {

namespace {

const char kWrittenFile[] = "/written";
const char kSkippedFile[] = "/skipped";
const char kLogFile[] = "/changes";

std::string Field(const std::string& md5) { return md5.empty() ? "-" : md5; }
std::string Unfield(const std::string& field) { return field == "-" ? "" : field; }

std::string WrittenLine(const std::string& path, const std::string& md5,
                        const std::string& previous) {
  return "W " + Field(md5) + ' ' + Field(previous) + ' ' + path + '\n';
}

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
  logged_ = 0;
  std::ifstream written(stateDir + kWrittenFile);
  std::string md5, previous, path;
  // "<md5> <previous md5 or -> <path>"
  while (written >> md5 >> previous && std::getline(written >> std::ws, path))
    written_[path] = {Unfield(md5), Unfield(previous)};
  std::ifstream skipped(stateDir + kSkippedFile);
  while (std::getline(skipped, path))
    if (!path.empty()) skipped_.insert(path);
  // The changes since; a last line without its newline was cut short by a
  // kill and never counted as saved.
  std::ifstream log(stateDir + kLogFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    Apply(text.substr(start, end - start));
    ++logged_;
  }
}

bool MirrorLedger::Apply(const std::string& line) {
  if (line.size() < 3 || line[1] != ' ') return false;
  const std::string rest = line.substr(2);
  switch (line[0]) {
    case 'W': {
      const std::size_t first = rest.find(' ');
      const std::size_t second = first == std::string::npos ? first : rest.find(' ', first + 1);
      if (second == std::string::npos) return false;
      written_[rest.substr(second + 1)] = {Unfield(rest.substr(0, first)),
                                           Unfield(rest.substr(first + 1, second - first - 1))};
      return true;
    }
    case 'F':
      EraseAtOrBelow(written_, rest,
                     [](const auto& entry) -> const std::string& { return entry.first; });
      return true;
    case 'S':
      skipped_.insert(rest);
      return true;
    case 'U':
      skipped_.erase(rest);
      return true;
    case 'B':
      EraseAtOrBelow(skipped_, rest,
                     [](const std::string& entry) -> const std::string& { return entry; });
      return true;
    default:
      return false;
  }
}

void MirrorLedger::Clear() {
  written_.clear();
  skipped_.clear();
  Save();
}

void MirrorLedger::Log(const std::string& lines, std::size_t count) {
  if (stateDir_.empty()) return;
  const std::string file = stateDir_ + kLogFile;
  FILE* out = std::fopen(file.c_str(), "a");
  if (!out) return;
  std::fwrite(lines.data(), 1, lines.size(), out);
  std::fflush(out);
  ::fsync(::fileno(out));
  std::fclose(out);
  if (logged_ == 0) SyncFolder(stateDir_);  // a new log's name must last too
  logged_ += count;
  // Logged first even then: the log must hold every change the whole copy
  // holds, or replaying it after a kill would undo the newest.
  if (logged_ > std::max(minimumLog_, written_.size() + skipped_.size())) Save();
}

void MirrorLedger::Save() {
  if (stateDir_.empty()) return;
  std::string text;
  for (const auto& [path, record] : written_)
    text += Field(record.md5) + ' ' + Field(record.previous) + ' ' + path + '\n';
  WriteWhole(stateDir_ + kWrittenFile, text);
  text.clear();
  for (const auto& path : skipped_) text += path + '\n';
  WriteWhole(stateDir_ + kSkippedFile, text);
  if (afterWholeCopy) afterWholeCopy();
  // The log holds exactly the changes since the last whole copy, all of
  // them in the new one: replaying it over the new copy gives the same
  // records, so a kill before it is emptied loses nothing.
  WriteWhole(stateDir_ + kLogFile, std::string());
  SyncFolder(stateDir_);
  logged_ = 0;
}

void MirrorLedger::Wrote(const std::string& path, const std::string& md5,
                         const std::string& current) {
  Record& record = written_[path];
  if (record.md5 == md5 && record.previous == current) return;
  record = {md5, current};
  Log(WrittenLine(path, md5, current), 1);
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
  std::string lines;
  for (auto& [path, record] : copies) {
    written_[path] = record;
    lines += WrittenLine(path, record.md5, record.previous);
  }
  Log(lines, copies.size());
}

void MirrorLedger::Forget(const std::string& path) {
  if (EraseAtOrBelow(written_, path,
                     [](const auto& entry) -> const std::string& { return entry.first; }))
    Log("F " + path + '\n', 1);
}

bool MirrorLedger::Skipped(const std::string& path) {
  if (!skipped_.insert(path).second) return false;
  Log("S " + path + '\n', 1);
  return true;
}

void MirrorLedger::Unskip(const std::string& path, bool below) {
  if (!below) {
    if (skipped_.erase(path)) Log("U " + path + '\n', 1);
    return;
  }
  if (EraseAtOrBelow(skipped_, path,
                     [](const std::string& entry) -> const std::string& { return entry; }))
    Log("B " + path + '\n', 1);
}

}  // namespace qovacli
