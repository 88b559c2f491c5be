/*
 * Reads one journal page from a JsonHandler document tree. Parse builds the tree. Apply checks the
 * page kind against the read, then applies the quota, links and entries in that order, and any
 * std::exception along the way becomes the outcome Unreadable.
 */
#include "syncclient/QOVAJournalTreeReader.h"

#include <exception>
#include <stdexcept>

#include "qova/JsonHandler.h"
#include "syncclient/QOVAJournalEntryReader.h"
#include "syncclient/QOVASyncSupport.h"

namespace TavroQOVA {
namespace {

using namespace syncclient;

const char kUnreadablePage[] = "unreadable journal page";

// An absent member gives `fallback`. A member that is not a boolean throws, which Apply reports as
// Unreadable.
bool OptionalBool(const JsonValue& root, const char* key, bool fallback) {
  const JsonValue* member = Member(root, key);
  if (!member) return fallback;
  if (member->GetType() != JsonValue::BoolType) throw std::invalid_argument(kUnreadablePage);
  return member->GetBool();
}

}  // namespace

QOVAJournalTreeReader::QOVAJournalTreeReader() = default;
QOVAJournalTreeReader::~QOVAJournalTreeReader() = default;

bool QOVAJournalTreeReader::Parse(const std::string& body) {
  json_.reset(new JsonHandler(body));
  return json_->isValid();
}

QOVAJournalPageOutcome QOVAJournalTreeReader::Apply(QOVAJournalRead& read,
                                                    QOVAFileObjList& changes) {
  bool more = false;
  try {
    const JsonValue& root = json_->GetValue();
    const bool pageFull = OptionalBool(root, "fullListing", false);
    const bool pageUser = OptionalBool(root, "userJournal", false);
    // The kind is checked before anything is written, so OtherKind leaves `read` and `changes`
    // untouched. On the first page, SameKind records the kind even if the page later proves
    // unreadable.
    if (!read.SameKind(pageFull, pageUser)) return QOVAJournalPageOutcome::OtherKind;
    changes.FullListing = pageFull;
    changes.NotUserJournal = !pageUser;
    if (const JsonValue* quota = Member(root, "quota")) ApplyJournalQuota(*quota, changes);

    const JsonValue& links = Required(root, "_links", JsonValue::ObjectType, kUnreadablePage);
    std::string href;
    // A "next" link moves the position and names the following page. "nextJournal" is looked at
    // only when "next" is absent.
    if (LinkHref(links, "next", href, kUnreadablePage)) {
      read.Url = href;
      read.Position = href;
      read.NextPosition = href;
      more = true;
    } else if (LinkHref(links, "nextJournal", href, kUnreadablePage)) {
      read.NextPosition = href;
    }
    QOVAJournalEntryReader::Page page;
    page.FullListing = pageFull;
    page.NotUserJournal = !pageUser;
    if (LinkHref(links, "self", href, kUnreadablePage)) page.Origin = JournalOrigin(href);

    // Missing or non-array entries are not an error; the page then reads as Last or More with no
    // records.
    const JsonValue* entries = Member(root, "entries");
    if (entries && entries->GetType() == JsonValue::ArrayType)
      QOVAJournalEntryReader::ReadEntries(*entries, page, changes);
  } catch (const std::exception&) {
    // Whatever was set before the throw stays, such as read.Position or the quota.
    return QOVAJournalPageOutcome::Unreadable;
  }
  return more ? QOVAJournalPageOutcome::More : QOVAJournalPageOutcome::Last;
}

}  // namespace TavroQOVA
