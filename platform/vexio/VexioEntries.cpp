#include "vexio/VexioEntries.h"

#include <strings.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>

namespace vexio {

namespace {

std::string ReadPart(const char* part, size_t size) {
  const void* end = std::memchr(part, '\0', size);
  return std::string(part, end ? static_cast<const char*>(end) - part : size);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The same encoding as curl_easy_escape (RFC 3986 unreserved characters stay),
// without needing an easy handle on the calling thread.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The slot buffer handed to a callback, all zero so a slot the callback
// leaves untouched reads as empty strings. It spans up to a megabyte of which
// a callback writes a few slots. Fresh anonymous pages are zero without being
// written, but mapping and unmapping them for every question cost more than
// the request itself; so each thread keeps its buffers and gives them back
// zeroed: the parts of the reported slots are cleared after reading, which
// is everything a callback writes when it writes only the slots it reports
// (as the interface asks). A question asked from inside a callback that
// holds the thread's buffer gets a fresh mapping.
class ZeroedSlots {
 public:
  explicit ZeroedSlots(unsigned int slots)
      : size_(static_cast<size_t>(slots) * VEXIO_ENTRY_SLOT_SIZE) {
    Kept& kept = tKept[slots == kParameterSlots ? 1 : 0];
    if (!kept.busy && kept.data && kept.size == size_) {
      kept.busy = true;
      kept_ = &kept;
      data_ = kept.data;
      return;
    }
    void* pages =
        ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      fallback_.reset(new char[size_]());
      data_ = fallback_.get();
      return;
    }
    data_ = static_cast<char*>(pages);
    if (!kept.busy && !kept.data) {
      kept.data = data_;
      kept.size = size_;
      kept.busy = true;
      kept_ = &kept;
    }
  }
  ~ZeroedSlots() {
    if (kept_)
      kept_->busy = false;
    else if (!fallback_)
      ::munmap(data_, size_);
  }
  ZeroedSlots(const ZeroedSlots&) = delete;
  ZeroedSlots& operator=(const ZeroedSlots&) = delete;
  char* Data() const { return data_; }

  // Reads the first `count` slots and clears what it read, up to each
  // string's NUL (or its whole part when there is none).
  EntryList Take(unsigned int slots, unsigned int count) {
    EntryList out;
    if (count > slots) count = slots;
    out.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
      char* slot = data_ + static_cast<size_t>(i) * VEXIO_ENTRY_SLOT_SIZE;
      std::string name = TakePart(slot, VEXIO_ENTRY_NAME_SIZE);
      out.emplace_back(std::move(name),
                       TakePart(slot + VEXIO_ENTRY_NAME_SIZE, VEXIO_ENTRY_VALUE_SIZE));
    }
    return out;
  }

 private:
  // A thread's kept buffer for one slot count (headers, parameters); the
  // mapping lives as long as the thread's callbacks may need it and goes
  // with the thread.
  struct Kept {
    char* data = nullptr;
    size_t size = 0;
    bool busy = false;
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
      if (data) ::munmap(data, size);
    }
  };
  static thread_local Kept tKept[2];

  static std::string TakePart(char* part, size_t size) {
    std::string text = ReadPart(part, size);
    std::memset(part, 0, text.size() < size ? text.size() + 1 : size);
    return text;
  }

  size_t size_;
  char* data_ = nullptr;
  Kept* kept_ = nullptr;
  std::unique_ptr<char[]> fallback_;
};

thread_local ZeroedSlots::Kept ZeroedSlots::tKept[2];

}  // namespace

EntryList VexioEntries::Ask(vexio_entries_callback fn, void* handle, unsigned int slots,
                            void* context) {
  if (!fn) return {};
  ZeroedSlots buffer(slots);
  unsigned int count = 0;
  fn(handle, buffer.Data(), slots, &count, context);
  return buffer.Take(slots, count);
}

EntryList VexioEntries::AskChunk(vexio_chunk_header_callback fn, void* handle, int kind,
                                 uint32_t word1, uint32_t word2, unsigned int slots,
                                 void* context) {
  if (!fn) return {};
  ZeroedSlots buffer(slots);
  unsigned int count = 0;
  fn(handle, kind, word1, word2, buffer.Data(), slots, &count, context);
  return buffer.Take(slots, count);
}

void VexioEntries::Merge(EntryList& base, const EntryList& extra) {
  for (const Entry& entry : extra) {
    bool replaced = false;
    for (Entry& existing : base) {
      if (strcasecmp(existing.first.c_str(), entry.first.c_str()) == 0) {
        existing.second = entry.second;
        replaced = true;
        break;
      }
    }
    if (!replaced) base.push_back(entry);
  }
}

const std::string* VexioEntries::Find(const EntryList& list, const std::string& name) {
  for (const Entry& entry : list)
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return &entry.second;
  return nullptr;
}

std::string VexioEntries::FormEncode(const EntryList& params) {
  std::string out;
  for (const Entry& entry : params) {
    if (entry.first.empty()) continue;
    if (!out.empty()) out.push_back('&');
    out += Escape(entry.first);
    out.push_back('=');
    out += Escape(entry.second);
  }
  return out;
}

std::string VexioEntries::AppendQuery(const std::string& url, const std::string& query) {
  if (query.empty()) return url;
  const std::string::size_type hash = url.find('#');
  std::string base = url.substr(0, hash);
  base.push_back(base.find('?') == std::string::npos ? '?' : '&');
  base += query;
  return base;
}

bool VexioEntries::HeaderAllowed(const Entry& entry) {
  if (entry.first.empty()) return false;
  for (unsigned char c : entry.first)
    if (c <= ' ' || c >= 127 || c == ':') return false;
  for (unsigned char c : entry.second)
    if (c == '\r' || c == '\n') return false;
  return true;
}

}  // namespace vexio
