#include "support/QOVAPropStore.h"

#include <dirent.h>
#include <time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

// GCC's sanitizer builds report a false "may be used uninitialized" inside
// Boost.Optional as used by the tree's value conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#pragma GCC diagnostic pop

#include "qova/QOVALogger.h"

namespace TavroQOVA {

using boost::property_tree::ptree;

namespace {

const char kListItem[] = "QOVA_LI";
const char kWhiteSpace[] = " \t\r\n";
// Our files nest a handful of levels; the parser recurses once per level, so
// a damaged file must not be able to run it out of stack.
const int kMaxNesting = 256;

// Characters that end or confuse an element name: "<a b>" is an element with
// an attribute, "<?..." and "<!..." are other markup, "/" and ">" end the tag.
// The rest (quotes, "=", "&", "<", control characters) break a stricter reader.
bool BreaksElementName(unsigned char c) {
  switch (c) {
    case '/':
    case '<':
    case '>':
    case '&':
    case '"':
    case '\'':
    case '=':
    case '?':
    case '!':
    case ' ':
      return true;
    default:
      return c < 0x20 || c == 0x7f;
  }
}

// The tree path for a store path: each component made a usable element name.
// The mapping keeps every ".", so the components line up with the caller's.
std::string ElementPath(const std::string& path) {
  std::string mapped;
  mapped.reserve(path.size() + 1);
  bool componentEmpty = true;
  for (const char c : path) {
    if (c == '.') {
      if (componentEmpty) mapped += '_';
      mapped += '.';
      componentEmpty = true;
    } else {
      mapped += BreaksElementName(static_cast<unsigned char>(c)) ? '_' : c;
      componentEmpty = false;
    }
  }
  if (componentEmpty) mapped += '_';
  return mapped;
}

ptree::path_type TreePath(const std::string& mapped) { return ptree::path_type(mapped, '.'); }

// Only the surrounding white space of a text is layout; white space inside a
// value (a folder name with two blanks, a pattern with a newline) is data.
// That is why the file is parsed without the parser's own trimming, which
// would also collapse every inner run of white space into one blank.
void TrimText(ptree& node) {
  std::string& text = node.data();
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) {
    text.clear();
  } else {
    text.erase(text.find_last_not_of(kWhiteSpace) + 1);
    text.erase(0, first);
  }
  for (auto& child : node) TrimText(child.second);
}

// Whether the writer gives this tree back in a form the reader takes again:
// no name or text holds a NUL. A character reference ("&#0;", "&#x;") reads
// as one although the file holds none; written back raw it would make the
// next load fail, losing every key in the file.
bool WritesBackLoadably(const ptree& node) {
  if (node.data().find('\0') != std::string::npos) return false;
  for (const auto& child : node) {
    if (child.first.find('\0') != std::string::npos) return false;
    if (!WritesBackLoadably(child.second)) return false;
  }
  return true;
}

bool NestingWithin(const std::string& text, int limit) {
  int depth = 0;
  bool inStartTag = false;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '/') {
        --depth;
      } else if (next != '?' && next != '!') {
        if (++depth > limit) return false;
        inStartTag = true;
      }
    } else if (text[i] == '>' && inStartTag) {
      if (text[i - 1] == '/') --depth;
      inStartTag = false;
    }
  }
  return true;
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(kWhiteSpace) == std::string::npos;
}

// What a crash can leave of a file: nothing, blanks, or a complete document
// followed by zero-filled blocks. Cuts such a zero-filled tail and tells
// whether the text was torn in one of these ways.
bool CutTornTail(std::string& text) {
  const auto nul = text.find('\0');
  const bool zeroTail =
      nul != std::string::npos && text.find_first_not_of('\0', nul) == std::string::npos;
  if (zeroTail) text.erase(nul);
  return zeroTail || IsBlank(text);
}

// Parses a store file into `tree`; false for a file that is no store of ours
// or that the writer would not give back in a form the reader takes again.
// Throws on a syntax error.
bool ParseStoreText(const std::string& text, ptree& tree) {
  // Every file the store writes starts with the declaration: a blank one is
  // damage, and reading it as an empty store would drop the whole tree at the
  // next save.
  if (IsBlank(text)) return false;
  // The store never writes a NUL; the parser would stop at the first one and
  // silently drop everything after it.
  if (text.find('\0') != std::string::npos) return false;
  if (!NestingWithin(text, kMaxNesting)) return false;
  std::istringstream in(text);
  boost::property_tree::read_xml(in, tree, 0);
  if (!WritesBackLoadably(tree)) return false;
  // Text between the top-level elements (a CDATA section, say) holds no
  // setting, and written back ahead of the first element it would make the
  // file unreadable.
  tree.data().clear();
  TrimText(tree);
  return true;
}

std::string Serialize(const ptree& tree, char indentChar, int indentCount) {
  std::ostringstream out;
  boost::property_tree::write_xml(out, tree,
                                  boost::property_tree::xml_writer_make_settings<std::string>(
                                      indentChar, indentCount, "utf-8"));
  return out.str();
}

// A modification time this close to the moment it was looked at may be
// shared by a later write (file times are taken from a coarse clock).
constexpr std::int64_t kRacyNs = 2'000'000'000;

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The stamp of a file as `st` shows it; invalid while its time is racy.
template <typename Stamp>
Stamp StampOf(const struct stat& st) {
  Stamp stamp;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modifiedNs = Nanoseconds(st.st_mtim);
  stamp.valid = Nanoseconds(now) - stamp.modifiedNs >= kRacyNs;
  return stamp;
}

bool ReadFileText(const std::string& path, std::string& text, struct stat& st) {
  // Non-blocking, so a FIFO put in the file's place cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= QOVAPropStore::kMaxFileSize;
  if (ok) text.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buffer(64 * 1024);
  while (ok) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // The file may grow after the size check.
    if (text.size() + static_cast<size_t>(got) > QOVAPropStore::kMaxFileSize)
      ok = false;
    else
      text.append(buffer.data(), static_cast<size_t>(got));
  }
  // The file was written in place while we read it: what we hold may be a mix.
  struct stat after;
  if (ok && (::fstat(fd, &after) != 0 || Nanoseconds(after.st_mtim) != Nanoseconds(st.st_mtim)))
    ::clock_gettime(CLOCK_REALTIME, &st.st_mtim);  // a time too recent to be trusted
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t wrote = ::write(fd, data, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote == 0) errno = ENOSPC;
    if (wrote <= 0) return false;
    data += wrote;
    left -= static_cast<size_t>(wrote);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names: rename() would replace a symbolic link itself.
std::string LinkTarget(const std::string& path) {
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  return target;
}

// Makes a rename or creation in `folder` survive a power loss.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The steps of one file write, counted so that a test can make the n-th one
// fail as a full disk or a read-only folder would.
class WriteSteps {
 public:
  WriteSteps(int failAt, int error) : failAt_(failAt), error_(error) {}
  // False, with errno set, when this step is to fail.
  bool Pass() {
    if (taken_++ != failAt_) return true;
    errno = error_;
    return false;
  }

 private:
  const int failAt_;  // -1: none
  const int error_;
  int taken_ = 0;
};

// Writes `text` to a new private file beside `target` and flushes it to disk.
// Returns 0 or the errno of the step that failed; `temp` names the file
// whenever it was created, also after a failure.
int WriteTempFile(const std::string& target, const std::string& text, WriteSteps& steps,
                  std::string& temp, struct stat& st) {
  std::string pattern = target + ".tmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Created exclusively with mode 0600: the store holds per-user state.
  const int fd = steps.Pass() ? ::mkostemp(name.data(), O_CLOEXEC) : -1;
  if (fd < 0) return errno;
  temp = name.data();
  const bool written = steps.Pass() && WriteAll(fd, text) && steps.Pass() && ::fsync(fd) == 0 &&
                       ::fstat(fd, &st) == 0;
  const int error = written ? 0 : errno;
  const bool closed = ::close(fd) == 0;
  if (error) return error;
  return closed && steps.Pass() ? 0 : errno;
}

// Replaces the file at `path` so that a reader (or a crash) sees either the
// old content or the complete new one, never a partial file. Returns 0 or the
// errno of the step that failed.
int ReplaceFile(const std::string& path, const std::string& text, struct stat& st,
                WriteSteps& steps) {
  const std::string target = LinkTarget(path);
  std::string temp;
  int error = WriteTempFile(target, text, steps, temp, st);
  if (!error && (!steps.Pass() || ::rename(temp.c_str(), target.c_str()) != 0)) error = errno;
  if (error) {
    if (!temp.empty()) ::unlink(temp.c_str());
    return error;
  }
  SyncFolder(FolderOf(target));
  return 0;
}

// A process killed between creating its temporary file and renaming it
// leaves "<name>.tmp.XXXXXX" behind for good. Such files of ours that have not
// been touched for a while are removed; a younger one may belong to another
// process that is writing the store at this moment.
void RemoveStaleTempFiles(const std::string& path) {
  const std::string target = LinkTarget(path);
  const std::string folder = FolderOf(target);
  const std::string prefix = target.substr(target.find_last_of('/') + 1) + ".tmp.";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const time_t staleBefore = ::time(nullptr) - 600;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string full = folder + "/" + name;
    struct stat info;
    if (::lstat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_mtime >= staleBefore)
      continue;
    ::unlink(full.c_str());
  }
  ::closedir(dir);
}

// Puts a complete new file at `path` unless a file of that name exists: the
// name never holds an empty or partly written file, which a crash between
// creating and writing it would leave behind. Returns 0, EEXIST when another
// process created the file meanwhile (it is to be loaded, not replaced), or
// the errno of the step that failed.
int CreateNewFile(const std::string& path, const std::string& text, WriteSteps& steps) {
  std::string temp;
  struct stat st;
  int error = WriteTempFile(path, text, steps, temp, st);
  bool published = false;
  if (!error && !steps.Pass()) error = errno;
  if (!error) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
      published = true;
    else if (errno != EINVAL && errno != ENOSYS)
      error = errno;
    // A file system without that flag: a hard link is just as exclusive.
    else if (::link(temp.c_str(), path.c_str()) != 0)
      error = errno;
  }
  if (!published && !temp.empty()) ::unlink(temp.c_str());
  if (!error) SyncFolder(FolderOf(path));
  return error;
}

}  // namespace

QOVAPropStore& QOVAPropStore::Instance() {
  static QOVAPropStore store;
  return store;
}

QOVAPropStore::QOVAPropStore()
    : changed_(false),
      pathOpened_(false),
      accessDepth_(0),
      tree_(new ptree()),
      loggedWriteError_(0),
      failStep_(-1),
      failError_(0) {}

QOVAPropStore::~QOVAPropStore() = default;

bool QOVAPropStore::Open(const QOVAFilePath& path, bool createIfMissing) {
  std::string failure;
  bool opened = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    opened = OpenLocked(path, createIfMissing, failure);
  }
  LogFailure(failure);
  return opened;
}

bool QOVAPropStore::OpenLocked(const QOVAFilePath& path, bool createIfMissing,
                               std::string& failure) {
  try {
    // Only a successful Open may be skipped: after a failed one the caller
    // must learn again that the file is unusable.
    if (pathOpened_ && path == path_) return true;
    path_ = path;
    pathOpened_ = false;
    loaded_.valid = false;
    RemoveStaleTempFiles(path_.GetQOVAFilePath());
    if (path_.Exists(false)) return pathOpened_ = LoadLocked(true, failure);
    if (!createIfMissing) return false;
    tree_->clear();
    changed_ = false;
    WriteSteps steps(failStep_, failError_);
    const int error = CreateNewFile(path_.GetQOVAFilePath(), Serialize(*tree_, ' ', 0), steps);
    if (error == EEXIST) return pathOpened_ = LoadLocked(true, failure);
    failure = WriteFailure(error);
    return pathOpened_ = error == 0;
  } catch (...) {
    return false;
  }
}

bool QOVAPropStore::StillLoaded() const {
  if (!loaded_.valid || changed_) return false;
  struct stat st;
  if (::stat(path_.GetQOVAFilePath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_dev) == loaded_.device &&
         static_cast<std::uint64_t>(st.st_ino) == loaded_.inode &&
         static_cast<std::uint64_t>(st.st_size) == loaded_.size &&
         Nanoseconds(st.st_mtim) == loaded_.modifiedNs;
}

QOVAFilePath QOVAPropStore::FilePath() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return path_;
}

bool QOVAPropStore::Load() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string unused;
  return LoadLocked(false, unused);
}

bool QOVAPropStore::LoadLocked(bool acceptTorn, std::string& failure) {
  try {
    const std::string native = path_.GetQOVAFilePath();
    if (native.empty() || !path_.Exists(false)) return false;
    if (StillLoaded()) return true;
    loaded_.valid = false;
    std::string text;
    struct stat st;
    if (!ReadFileText(native, text, st)) return false;
    ptree fresh;
    const bool torn = acceptTorn && CutTornTail(text);
    if (!(torn && IsBlank(text)) && !ParseStoreText(text, fresh)) return false;
    tree_->swap(fresh);
    changed_ = false;
    loaded_ = StampOf<FileStamp>(st);
    if (torn) {
      // Written whole right away, so that access blocks, which refuse such a
      // file to protect the tree they hold, find a clean one.
      changed_ = true;
      SaveLocked(failure);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool QOVAPropStore::Save() {
  std::string failure;
  bool saved = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    saved = SaveLocked(failure);
  }
  LogFailure(failure);
  return saved;
}

bool QOVAPropStore::SaveLocked(std::string& failure) {
  try {
    if (!changed_) return false;
    const std::string native = path_.GetQOVAFilePath();
    if (native.empty()) return false;
    if (!path_.Exists(false)) {
      failure = WriteFailure(ENOENT);
      return false;
    }
    loaded_.valid = false;
    struct stat st;
    WriteSteps steps(failStep_, failError_);
    const int error = ReplaceFile(native, Serialize(*tree_, '\t', 1), st, steps);
    failure = WriteFailure(error);
    if (error) return false;
    changed_ = false;
    loaded_ = StampOf<FileStamp>(st);
    return true;
  } catch (...) {
    return false;
  }
}

std::string QOVAPropStore::WriteFailure(int error) {
  if (error == 0) {
    loggedWriteError_ = 0;
    return std::string();
  }
  if (error == loggedWriteError_) return std::string();
  loggedWriteError_ = error;
  return "Could not write config file " + path_.GetQOVAFilePath() + ": " + std::strerror(error);
}

void QOVAPropStore::LogFailure(const std::string& failure) {
  if (failure.empty()) return;
  try {
    QOVALogger::LogAlways("qova", QOVA_LOG_ERROR, failure);
  } catch (...) {
  }
}

void QOVAPropStore::FailWriteStep(int step, int error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failStep_ = step;
  failError_ = error;
}

bool QOVAPropStore::BeginAccess() {
  mutex_.lock();
  ++accessDepth_;
  if (accessDepth_ > 1 && changed_) return true;
  return Load();
}

void QOVAPropStore::EndAccess() {
  std::string failure;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Holding the lock with a block open means this thread opened it; without
    // one, unlocking would release a lock this thread never took.
    if (accessDepth_ == 0) return;
    SaveLocked(failure);
    --accessDepth_;
    mutex_.unlock();
  }
  // After this block's hold on the lock is gone: a log callback of the
  // application may call back into the library.
  LogFailure(failure);
}

bool QOVAPropStore::Remove(const std::string& path) {
  // Callers hold an access block already; locking again costs nothing and
  // keeps a stray call outside one from racing another thread.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    if (path.find('.') == std::string::npos) return false;
    const std::string mapped = ElementPath(path);
    const auto dot = mapped.rfind('.');
    const auto parent = tree_->get_child_optional(TreePath(mapped.substr(0, dot)));
    if (!parent) return false;
    parent->erase(mapped.substr(dot + 1));
    changed_ = true;
    return true;
  } catch (...) {
    return false;
  }
}

template <typename T>
bool QOVAPropStore::GetValue(const std::string& path, T& value) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    const ptree& tree = *tree_;
    const auto node = tree.get_child_optional(TreePath(ElementPath(path)));
    if (!node) return false;
    const auto converted = node->template get_value_optional<T>();
    if (!converted) return false;
    value = *converted;
    return true;
  } catch (...) {
    return false;
  }
}

template <typename T>
bool QOVAPropStore::GetListValues(const std::string& path, std::list<T>& values) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    const ptree& tree = *tree_;
    const auto node = tree.get_child_optional(TreePath(ElementPath(path)));
    if (!node) return false;
    bool appended = false;
    for (const auto& child : *node) {
      if (child.first != kListItem) continue;
      const auto converted = child.second.template get_value_optional<T>();
      if (!converted) return false;
      values.push_back(*converted);
      appended = true;
    }
    return appended;
  } catch (...) {
    return false;
  }
}

template <typename T>
void QOVAPropStore::PutValue(const std::string& path, const T& value, bool add) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    // Set first: a failure part-way may already have created nodes.
    changed_ = true;
    const ptree::path_type where = TreePath(ElementPath(path));
    if constexpr (std::is_same<T, std::string>::value) {
      // A NUL would end the document for the reader and lose everything after it.
      if (value.find('\0') != std::string::npos) {
        std::string clean(value);
        clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
        add ? tree_->add(where, clean) : tree_->put(where, clean);
        return;
      }
    }
    add ? tree_->add(where, value) : tree_->put(where, value);
  } catch (...) {
  }
}

template <typename T>
void QOVAPropStore::PutListValues(const std::string& path, const std::list<T>& values) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string itemPath = path + "." + kListItem;
  for (const T& item : values) PutValue(itemPath, item, true);
}

#define QOVA_PROPSTORE_INSTANTIATE(T)                                                     \
  template bool QOVAPropStore::GetValue<T>(const std::string&, T&) const;                 \
  template bool QOVAPropStore::GetListValues<T>(const std::string&, std::list<T>&) const; \
  template void QOVAPropStore::PutValue<T>(const std::string&, const T&, bool);           \
  template void QOVAPropStore::PutListValues<T>(const std::string&, const std::list<T>&);

QOVA_PROPSTORE_INSTANTIATE(std::uint16_t)
QOVA_PROPSTORE_INSTANTIATE(std::int32_t)
QOVA_PROPSTORE_INSTANTIATE(std::uint32_t)
QOVA_PROPSTORE_INSTANTIATE(std::int64_t)
QOVA_PROPSTORE_INSTANTIATE(std::uint64_t)
QOVA_PROPSTORE_INSTANTIATE(float)
QOVA_PROPSTORE_INSTANTIATE(double)
QOVA_PROPSTORE_INSTANTIATE(bool)
QOVA_PROPSTORE_INSTANTIATE(std::string)

#undef QOVA_PROPSTORE_INSTANTIATE

}  // namespace TavroQOVA
