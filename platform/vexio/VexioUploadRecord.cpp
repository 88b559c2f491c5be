/*
 * Keeps one text record per pending chunked upload under "<folder>/uploads" and finds, writes and
 * prunes those records. PathFor derives a record's file name from destination and local path. Save
 * writes the text to a mkstemp temporary and renames it over the record, and Load parses it back,
 * rejecting a file that lacks the magic first line or has too few fields. Sweep,
 * RemoveForDestination and FindForLocal all go through List, which reads at most 4096 directory
 * items, deletes temporaries older than ten minutes and loads each ".upload" file. A record counts
 * as resumable only while FileUnchanged finds its local file with the stat identity it recorded.
 */
#include "vexio/VexioUploadRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace vexio {
namespace {

constexpr const char* kMagic = "qova-upload 1";
constexpr const char* kSuffix = ".upload";
constexpr const char* kTempMark = ".tmp-";
// A temporary younger than this may belong to a Save still writing it, so List leaves it alone.
constexpr int64_t kTempAgeSeconds = 600;

std::string UploadsFolder(const std::string& folder) { return folder + "/uploads"; }

// FNV-1a: stable across builds and platforms, which std::hash is not.
uint64_t Fnv1a(const std::string& text, uint64_t hash = 1469598103934665603ULL) {
  // The default seed starts a fresh hash; passing an earlier result as the seed continues it,
  // which is how PathFor chains three strings into one value.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The size check comes first so that the subtraction cannot wrap for a text shorter than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Loops because write may accept fewer bytes than asked. EINTR retries, while an error or a
// zero-byte write returns false, possibly after part of the data was written.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One directory item as List saw it. modified is the file's mtime in seconds, used for age and
// recency, and loaded tells whether record holds parsed content.
struct Entry {
  std::string path;
  int64_t modified = 0;
  VexioUploadRecord record;
  bool loaded = false;
};

// The record files of the folder (loaded), and removes stale temporary files.
std::vector<Entry> List(const std::string& folder, std::time_t now) {
  std::vector<Entry> entries;
  const std::string uploads = UploadsFolder(folder);
  DIR* dir = ::opendir(uploads.c_str());
  // A missing uploads folder simply yields no entries.
  if (!dir) return entries;
  // Bounded: a folder flooded with names is swept a bounded slice at a time.
  for (size_t seen = 0; seen < 4096; ++seen) {
    const dirent* item = ::readdir(dir);
    if (!item) break;
    const std::string name = item->d_name;
    const std::string path = uploads + "/" + name;
    struct stat st;
    // lstat does not follow links, so symlinks, directories (including . and ..) and other
    // non-regular items are skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A Save temporary is named "<record>.upload.tmp-XXXXXX". One whose mtime is 700 s old exceeds
    // kTempAgeSeconds and is deleted; one 300 s old is kept, and neither is listed.
    if (name.find(kTempMark) != std::string::npos) {
      if (now - st.st_mtime > kTempAgeSeconds) ::unlink(path.c_str());
      continue;
    }
    if (!EndsWith(name, kSuffix)) continue;
    Entry entry;
    entry.path = path;
    entry.modified = st.st_mtime;
    // A file that fails to parse is still listed, with loaded false, so that Sweep can delete it.
    entry.loaded = VexioUploadRecord::Load(path, entry.record);
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

// False when the local file cannot be opened or stat'ed, or when its size, device, inode or
// nanosecond mtime differ from the record; the MD5 is not checked here.
bool FileUnchanged(const VexioUploadRecord& record) {
  const int fd = ::open(record.localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  VexioFileIdentity now;
  const bool ok = VexioFileIdentity::Of(fd, now) && now.SameStat(record.file);
  ::close(fd);
  return ok;
}

}  // namespace

// modifiedNs folds the timespec into one nanosecond count: 12 s and 5 ns give 12000000005. md5 is
// not assigned here.
bool VexioFileIdentity::Of(int fd, VexioFileIdentity& identity) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  identity.size = static_cast<uint64_t>(st.st_size);
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

// The same destination and local path always give the same name, so a later upload finds the
// record. The name is the 64-bit hash as 16 lowercase hex digits followed by ".upload".
std::string VexioUploadRecord::PathFor(const std::string& folder, const std::string& destination,
                                       const std::string& localPath) {
  if (folder.empty()) return std::string();
  // The NUL keeps ("ab", "c") and ("a", "bc") apart.
  const uint64_t hash = Fnv1a(localPath, Fnv1a(std::string(1, '\0'), Fnv1a(destination)));
  // 32 bytes hold the 16 digits and the NUL.
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return UploadsFolder(folder) + "/" + name + kSuffix;
}

// record is left untouched unless the whole file parses, because fields go into a local copy that
// is moved out only at the end.
bool VexioUploadRecord::Load(const std::string& path, VexioUploadRecord& record) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return false;
  VexioUploadRecord read;
  int fields = 0;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    // Every line after the first must be "key value"; a line without a space, even a blank one,
    // rejects the file.
    if (space == std::string::npos) return false;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    // numeric requires the whole value to be read by strtoull. The four text keys are matched
    // before this test, so only the numeric keys need it, and an unknown key with a non-numeric
    // value also rejects the file.
    const bool numeric = !value.empty() && end && *end == '\0';
    if (key == "session") {
      read.sessionUrl = value;
    } else if (key == "destination") {
      read.destination = value;
    } else if (key == "local") {
      read.localPath = value;
    } else if (key == "md5") {
      read.file.md5 = value;
    } else if (!numeric) {
      return false;
    } else if (key == "part") {
      read.partSize = number;
    } else if (key == "size") {
      read.file.size = number;
    } else if (key == "device") {
      read.file.device = number;
    } else if (key == "inode") {
      read.file.inode = number;
    } else if (key == "mtime-ns") {
      read.file.modifiedNs = static_cast<int64_t>(number);
    } else if (key == "confirmed") {
      read.confirmed = number;
    } else {
      // Unknown numeric keys are skipped and do not count toward fields.
      continue;  // a field of a later version
    }
    ++fields;
  }
  // fields counts each known key line, repeats included, and a repeated key keeps its last value;
  // Save writes exactly ten.
  if (read.sessionUrl.empty() || read.destination.empty() || read.localPath.empty() ||
      read.partSize == 0 || fields < 10)
    return false;
  record = std::move(read);
  return true;
}

// A CR or LF in a text field would end its "key value" line and turn the rest into another line,
// so such a record is refused.
bool VexioUploadRecord::Save(const std::string& path, bool durable) const {
  for (const std::string* text : {&sessionUrl, &destination, &localPath, &file.md5})
    if (text->find_first_of("\r\n") != std::string::npos) return false;
  // The uploads folder is taken from the record path, so path must contain a slash. mkdir creates
  // only that last level, with mode 0700, and an existing folder is accepted.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string uploads = path.substr(0, slash);
  if (::mkdir(uploads.c_str(), 0700) != 0 && errno != EEXIST) return false;

  std::ostringstream text;
  text << kMagic << "\n"
       << "session " << sessionUrl << "\n"
       << "destination " << destination << "\n"
       << "local " << localPath << "\n"
       << "part " << partSize << "\n"
       << "size " << file.size << "\n"
       << "mtime-ns " << file.modifiedNs << "\n"
       << "device " << file.device << "\n"
       << "inode " << file.inode << "\n"
       << "md5 " << file.md5 << "\n"
       << "confirmed " << confirmed << "\n";
  // mkstemp replaces the six X's with a unique suffix and creates the file exclusively, so
  // concurrent writers never share a temporary.
  std::string temp = path + kTempMark + "XXXXXX";
  const int fd = ::mkstemp(&temp[0]);  // mode 0600
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.str()) && (!durable || ::fsync(fd) == 0);
  // close is checked even after a failed write, so the descriptor is always released. The rename
  // replaces the old record in one step, and any failure deletes the temporary.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// The empty path that PathFor returns without a folder does nothing.
void VexioUploadRecord::Remove(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// A listed record is deleted when it is unparsed, older than kMaxAgeSeconds by file mtime, or its
// local file has changed. Survivors beyond kMaxRecords are then cut by mtime: 40 survivors leave
// the 32 most recently written and delete 8.
void VexioUploadRecord::Sweep(const std::string& folder, std::time_t now) {
  if (folder.empty()) return;
  std::vector<Entry> kept;
  for (Entry& entry : List(folder, now)) {
    if (!entry.loaded || now - entry.modified > kMaxAgeSeconds || !FileUnchanged(entry.record))
      ::unlink(entry.path.c_str());
    else
      kept.push_back(std::move(entry));
  }
  if (kept.size() <= kMaxRecords) return;
  std::sort(kept.begin(), kept.end(),
            [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  for (size_t i = kMaxRecords; i < kept.size(); ++i) ::unlink(kept[i].path.c_str());
}

// Only parsed records are compared. keep is matched against the full path as List builds it,
// "<folder>/uploads/<name>", which is the form PathFor returns.
void VexioUploadRecord::RemoveForDestination(const std::string& folder,
                                             const std::string& destination,
                                             const std::string& keep) {
  if (folder.empty()) return;
  for (const Entry& entry : List(folder, std::time(nullptr)))
    if (entry.loaded && entry.path != keep && entry.record.destination == destination)
      ::unlink(entry.path.c_str());
}

// Among matches the latest mtime wins, and >= lets a later-listed record win a tie. record is
// assigned only on a match, so when there is none it keeps its earlier content.
bool VexioUploadRecord::FindForLocal(const std::string& folder, const std::string& localPath,
                                     VexioUploadRecord& record) {
  if (folder.empty()) return false;
  bool found = false;
  int64_t newest = 0;
  for (Entry& entry : List(folder, std::time(nullptr))) {
    if (!entry.loaded || entry.record.localPath != localPath || !FileUnchanged(entry.record))
      continue;
    if (!found || entry.modified >= newest) {
      record = std::move(entry.record);
      newest = entry.modified;
      found = true;
    }
  }
  return found;
}

}  // namespace vexio
