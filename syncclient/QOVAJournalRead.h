#pragma once
// What the pages of one journal read share, and what one page did to it: the
// interface of the journal page readers (QOVAJournalPageReader, and the
// tree-based QOVAJournalTreeReader that tests compare it with).
//
// Thread safety: plain values with no lock, used by the reading thread only.

#include <cstdint>
#include <string>

#include "qova/QOVAFileObj.h"

namespace TavroQOVA {

class JsonValue;

struct QOVAJournalRead {
  QOVAJournalRead(std::string& position, std::string& nextPosition)
      : Position(position), NextPosition(nextPosition) {}

  std::string& Position;      // the caller's journal position; a "next" link replaces it
  std::string& NextPosition;  // the caller's next position; "next" or "nextJournal" replace it
  std::string Url;            // the following page, after a page with a "next" link
  bool FirstPage = true;      // no page has been read yet
  bool FullListing = false;   // the first page's kind, which later pages must share
  bool UserJournal = false;

  // Remembers the first page's kind; false for a later page of another kind.
  bool SameKind(bool fullListing, bool userJournal) {
    if (FirstPage) {
      FirstPage = false;
      FullListing = fullListing;
      UserJournal = userJournal;
      return true;
    }
    return fullListing == FullListing && userJournal == UserJournal;
  }
};

enum class QOVAJournalPageOutcome {
  OtherKind,   // the page's kind differs from the first page's; nothing was read
  Unreadable,  // a member missing or of the wrong kind; records read before it stay
  Last,        // read, and no following page
  More,        // read; QOVAJournalRead::Url names the following page
};

namespace syncclient {

// Scheme and host of a page's "self" link: the text up to the first "/" from
// position 8 on.
std::string JournalOrigin(const std::string& self);

// QuotaTotal and QuotaAvailable from a page's "quota" member ("total" and
// "used" in GiB, or "QOVA.System.Debug.QuotaMax" in MiB when set). Raises
// std::invalid_argument when `quota` is not an object.
void ApplyJournalQuota(const JsonValue& quota, QOVAFileObjList& changes);

// An asset's "size" member as a byte count, truncated; std::invalid_argument
// with `failure` when it is not finite or beyond the 64-bit range.
std::int64_t JournalAssetSize(double size, const char* failure);

}  // namespace syncclient
}  // namespace TavroQOVA
