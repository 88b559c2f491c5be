#include "support/QOVAPropStore.h"

#include <dirent.h>
#include <time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

// GCC's sanitizer builds report a false "may be used uninitialized" inside
// Boost.Optional as used by the tree's value conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#pragma GCC diagnostic pop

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
    case '/': case '<': case '>': case '&': case '"': case '\'': case '=': case '?': case '!':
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

std::string Serialize(const ptree& tree, char indentChar, int indentCount) {
  std::ostringstream out;
  boost::property_tree::write_xml(
      out, tree, boost::property_tree::xml_writer_make_settings<std::string>(indentChar, indentCount, "utf-8"));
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
    if (text.size() + static_cast<size_t>(got) > QOVAPropStore::kMaxFileSize) ok = false;
    else text.append(buffer.data(), static_cast<size_t>(got));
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

// Makes a rename or creation in `folder` survive a power loss.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces the file at `path` so that a reader (or a crash) sees either the
// old content or the complete new one, never a partial file.
bool ReplaceFile(const std::string& path, const std::string& text, struct stat& st) {
  // rename() would replace a symbolic link itself; write to the file it names.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string pattern = target + ".tmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Created exclusively with mode 0600: the store holds per-user state.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string temp(name.data());
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncFolder(FolderOf(target));
  return true;
}

// A process killed between creating its temporary file and renaming it
// leaves "<name>.tmp.XXXXXX" behind for good. Such files of ours that have not
// been touched for a while are removed; a younger one may belong to another
// process that is writing the store at this moment.
void RemoveStaleTempFiles(const std::string& path) {
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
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

enum class CreateResult { Created, Exists, Failed };

CreateResult CreateNewFile(const std::string& path, const std::string& text) {
  // Exclusive, so a file that appeared meanwhile (another process) is loaded
  // rather than truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return CreateResult::Failed;
  }
  SyncFolder(FolderOf(path));
  return CreateResult::Created;
}

}  // namespace

QOVAPropStore& QOVAPropStore::Instance() {
  static QOVAPropStore store;
  return store;
}

QOVAPropStore::QOVAPropStore()
    : Changed(false), PathOpened(false), AccessDepth(0), Tree(new ptree()) {}

QOVAPropStore::~QOVAPropStore() = default;

bool QOVAPropStore::Open(const QOVAFilePath& path, bool createIfMissing) {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  try {
    // Only a successful Open may be skipped: after a failed one the caller
    // must learn again that the file is unusable.
    if (PathOpened && path == Path) return true;
    Path = path;
    PathOpened = false;
    Loaded.valid = false;
    RemoveStaleTempFiles(Path.GetQOVAFilePath());
    if (Path.Exists(false)) return PathOpened = Load();
    if (!createIfMissing) return false;
    Tree->clear();
    Changed = false;
    switch (CreateNewFile(Path.GetQOVAFilePath(), Serialize(*Tree, ' ', 0))) {
      case CreateResult::Created:
        PathOpened = true;
        break;
      case CreateResult::Exists:
        PathOpened = Load();
        break;
      case CreateResult::Failed:
        break;
    }
    return PathOpened;
  } catch (...) {
    return false;
  }
}

bool QOVAPropStore::StillLoaded() const {
  if (!Loaded.valid || Changed) return false;
  struct stat st;
  if (::stat(Path.GetQOVAFilePath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_dev) == Loaded.device &&
         static_cast<std::uint64_t>(st.st_ino) == Loaded.inode &&
         static_cast<std::uint64_t>(st.st_size) == Loaded.size && Nanoseconds(st.st_mtim) == Loaded.modifiedNs;
}

bool QOVAPropStore::Load() {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  try {
    const std::string native = Path.GetQOVAFilePath();
    if (native.empty() || !Path.Exists(false)) return false;
    if (StillLoaded()) return true;
    Loaded.valid = false;
    std::string text;
    struct stat st;
    if (!ReadFileText(native, text, st)) return false;
    // Every file the store writes starts with the declaration. An empty file is
    // what a failed write leaves behind, not an empty store: reading it as one
    // would drop the whole tree at the next save.
    if (text.find_first_not_of(kWhiteSpace) == std::string::npos) return false;
    // The store never writes a NUL; zero-filled blocks are what a crash can
    // leave in a file, and the parser would stop at the first NUL and silently
    // drop everything after it.
    if (text.find('\0') != std::string::npos) return false;
    if (!NestingWithin(text, kMaxNesting)) return false;
    ptree fresh;
    std::istringstream in(text);
    boost::property_tree::read_xml(in, fresh, 0);
    if (!WritesBackLoadably(fresh)) return false;
    TrimText(fresh);
    Tree->swap(fresh);
    Changed = false;
    Loaded = StampOf<FileStamp>(st);
    return true;
  } catch (...) {
    return false;
  }
}

bool QOVAPropStore::Save() {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  try {
    if (!Changed) return false;
    const std::string native = Path.GetQOVAFilePath();
    if (native.empty() || !Path.Exists(false)) return false;
    Loaded.valid = false;
    struct stat st;
    if (!ReplaceFile(native, Serialize(*Tree, '\t', 1), st)) return false;
    Changed = false;
    Loaded = StampOf<FileStamp>(st);
    return true;
  } catch (...) {
    return false;
  }
}

bool QOVAPropStore::BeginAccess() {
  Mutex.lock();
  ++AccessDepth;
  if (AccessDepth > 1 && Changed) return true;
  return Load();
}

void QOVAPropStore::EndAccess() {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  // Holding the lock with a block open means this thread opened it; without
  // one, unlocking would release a lock this thread never took.
  if (AccessDepth == 0) return;
  Save();
  --AccessDepth;
  Mutex.unlock();
}

bool QOVAPropStore::Remove(const std::string& path) {
  // Callers hold an access block already; locking again costs nothing and
  // keeps a stray call outside one from racing another thread.
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  try {
    if (path.find('.') == std::string::npos) return false;
    const std::string mapped = ElementPath(path);
    const auto dot = mapped.rfind('.');
    const auto parent = Tree->get_child_optional(TreePath(mapped.substr(0, dot)));
    if (!parent) return false;
    parent->erase(mapped.substr(dot + 1));
    Changed = true;
    return true;
  } catch (...) {
    return false;
  }
}

template <typename T>
bool QOVAPropStore::GetValue(const std::string& path, T& value) const {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  try {
    const ptree& tree = *Tree;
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
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  try {
    const ptree& tree = *Tree;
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
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  try {
    // Set first: a failure part-way may already have created nodes.
    Changed = true;
    const ptree::path_type where = TreePath(ElementPath(path));
    if constexpr (std::is_same<T, std::string>::value) {
      // A NUL would end the document for the reader and lose everything after it.
      if (value.find('\0') != std::string::npos) {
        std::string clean(value);
        clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
        add ? Tree->add(where, clean) : Tree->put(where, clean);
        return;
      }
    }
    add ? Tree->add(where, value) : Tree->put(where, value);
  } catch (...) {
  }
}

template <typename T>
void QOVAPropStore::PutListValues(const std::string& path, const std::list<T>& values) {
  std::lock_guard<std::recursive_mutex> lock(Mutex);
  const std::string itemPath = path + "." + kListItem;
  for (const T& item : values) PutValue(itemPath, item, true);
}

#define QOVA_PROPSTORE_INSTANTIATE(T)                                                   \
  template bool QOVAPropStore::GetValue<T>(const std::string&, T&) const;               \
  template bool QOVAPropStore::GetListValues<T>(const std::string&, std::list<T>&) const; \
  template void QOVAPropStore::PutValue<T>(const std::string&, const T&, bool);         \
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
