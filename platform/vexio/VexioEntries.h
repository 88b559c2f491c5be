#pragma once
// Entry buffers (headers, parameters, chunk headers) and their encodings.
//
// A buffer is an array of VEXIO_ENTRY_SLOT_SIZE-byte slots that the caller's
// callback fills: a NUL-terminated name in the first VEXIO_ENTRY_NAME_SIZE
// bytes, a NUL-terminated value after it. A fixed number of slots is offered
// per question:
//   kHeaderSlots    64 headers (also each chunk-header kind)
//   kParameterSlots 128 parameters
// The transfer kit supplies nothing at all when it has more headers than
// slots, so these counts bound what a request can carry.
//
// Safe from any thread. Ask and AskChunk keep one zeroed slot buffer per
// thread and slot count for the next question (see VexioEntries.cpp); the
// rest are pure functions over values.

#include <string>
#include <utility>
#include <vector>

#include "vexio/vexio.h"

namespace vexio {

using Entry = std::pair<std::string, std::string>;
using EntryList = std::vector<Entry>;

constexpr unsigned int kHeaderSlots = 64;
constexpr unsigned int kParameterSlots = 128;

class VexioEntries {
 public:
  // Asks `fn` to fill `slots` slots and reads back the first *outCount of
  // them (clamped to `slots`). A slot whose name or value is not
  // NUL-terminated inside its part is read up to the end of that part.
  static EntryList Ask(vexio_entries_callback fn, void* handle, unsigned int slots, void* context);
  static EntryList AskChunk(vexio_chunk_header_callback fn, void* handle, int kind, uint32_t word1,
                            uint32_t word2, unsigned int slots, void* context);

  // Adds `extra` to `base`; an entry whose name (compared ignoring case) is
  // already in `base` replaces it there.
  static void Merge(EntryList& base, const EntryList& extra);

  // Finds a name ignoring case; null when absent.
  static const std::string* Find(const EntryList& list, const std::string& name);

  // "a=1&b=x%20y": names and values percent-encoded (everything except the
  // unreserved characters), as a query or an x-www-form-urlencoded body.
  static std::string FormEncode(const EntryList& params);

  // The URL with `query` appended ("?" or "&"), before any fragment.
  static std::string AppendQuery(const std::string& url, const std::string& query);

  // True when the name and value can go into a header line: a non-empty name
  // of visible characters without ":", no CR, LF or NUL in the value.
  static bool HeaderAllowed(const Entry& entry);
};

}  // namespace vexio
