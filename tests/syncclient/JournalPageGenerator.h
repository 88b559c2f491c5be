/*
 * Builds JSON text for journal pages and collection listings by composing strings. Page and
 * Listing fill a root member list through Maybe, whose maker lambdas call nested builders such as
 * Links, Entry, Resource and Details, each returning finished JSON text, and Object and Array join
 * those texts. Every random choice draws from the single mt19937 member, so output depends on the
 * seed and on the exact order of draws: adding, removing or reordering any Chance or Below call
 * changes every later value for the same seed. Nothing is parsed back, so wrong kinds and repeated
 * keys reach the output exactly as generated.
 */
#pragma once
// A seeded generator of journal pages for the differential tests: every kind
// of entry, members missing or of the wrong kind, entries that are not
// objects, shuffled and repeated members, unicode, escapes, percent-encoding,
// big numbers, malformed times, and now and then a broken document.
//
// Thread safety: an object is used by one thread at a time.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qovatest {

class JournalPageGenerator {
 public:
  // The seed is the only input. The mt19937 sequence is fixed by the standard, but the
  // distributions and std::shuffle are implementation-defined, so equal seeds reproduce pages only
  // within one standard library.
  explicit JournalPageGenerator(std::uint32_t seed) : random_(seed) {}

  std::string Page() {
    Members root;
    Maybe(root, "fullListing", 0.4, [this] { return Bool(0.1); });
    Maybe(root, "userJournal", 0.6, [this] { return Bool(0.1); });
    Maybe(root, "quota", 0.3, [this] { return Quota(); });
    // _links is almost always present, and 5% of those times it holds a non-object value.
    Maybe(root, "_links", 0.95, [this] { return Chance(0.05) ? WrongKind() : Links(); });
    Maybe(root, "entries", 0.9, [this] {
      if (Chance(0.03)) return WrongKind();
      std::vector<std::string> entries;
      // Below(12) yields 0 to 11, so an empty entries array is as likely as any other length.
      const int count = Below(12);
      for (int i = 0; i < count; ++i) entries.push_back(Entry());
      return Array(entries);
    });
    Maybe(root, "extra", 0.2, [this] { return Any(2); });
    std::string text = Object(root);
    // Truncation keeps a random prefix of 0 to size-1 characters, so the result is never the whole
    // document and may be empty; for the text {} Below(2) keeps either nothing or the lone opening
    // brace.
    if (Chance(0.02)) text.resize(Below(static_cast<int>(text.size())));  // broken
    // The brackets give a root that is an array rather than an object, and they can also wrap text
    // truncated by the line above.
    if (Chance(0.01)) text = "[" + text + "]";
    return text;
  }

  // Listings have a flatter shape: two element arrays and optional links, with the same truncation
  // but no bracket wrapping.
  std::string Listing() {
    Members root;
    Maybe(root, "assets", 0.8, [this] { return ListingArray(); });
    Maybe(root, "sub_collections", 0.8, [this] { return ListingArray(); });
    Maybe(root, "_links", 0.5, [this] { return Links(); });
    std::string text = Object(root);
    if (Chance(0.02)) text.resize(Below(static_cast<int>(text.size())));
    return text;
  }

 private:
  // Pairs of key and already serialized JSON value, kept in a vector so that repeated keys and the
  // chosen order survive into the output.
  typedef std::vector<std::pair<std::string, std::string>> Members;

  // A p of 0 is never true, since the draw is never below 0; Resource passes 1 to force a member
  // in.
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  // For n of 0 or less it returns 0 without drawing, so such calls leave the engine's sequence
  // untouched.
  int Below(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    // Every table passed here is a non-empty static vector, so the index is always in range.
    return from[static_cast<std::size_t>(Below(static_cast<int>(from.size())))];
  }

  // Adds `key` with probability `p`, sometimes twice (the last counts).
  template <class Make>
  void Maybe(Members& members, const std::string& key, double p, Make make) {
    if (!Chance(p)) return;
    members.emplace_back(key, make());
    // The duplicate is built from fresh draws, so it generally differs from the first value; 5% of
    // present keys repeat, half of those with a value from WrongKind.
    if (Chance(0.05)) members.emplace_back(key, Chance(0.5) ? make() : WrongKind());
  }

  std::string Object(Members members) {
    // Members is taken by value, so shuffling leaves the caller's list alone; 30% of objects keep
    // insertion order.
    if (Chance(0.7)) std::shuffle(members.begin(), members.end(), random_);
    std::string text = "{";
    for (const auto& member : members) {
      // A size above 1 means something follows the opening brace, so a comma must separate the
      // next member.
      if (text.size() > 1) text += ",";
      text += Quote(member.first) + ":" + member.second;
    }
    return text + "}";
  }
  static std::string Array(const std::vector<std::string>& elements) {
    std::string text = "[";
    for (const std::string& element : elements) {
      if (text.size() > 1) text += ",";
      text += element;
    }
    return text + "]";
  }
  // No escaping is done; every key passed in is a plain literal, so the quoted text stays valid.
  static std::string Quote(const std::string& raw) { return "\"" + raw + "\""; }

  // wrong is the chance of returning a value from WrongKind instead of a boolean.
  std::string Bool(double wrong) {
    if (Chance(wrong)) return WrongKind();
    return Chance(0.5) ? "true" : "false";
  }
  std::string Number() {
    // Number texts covering fractions, exponents, negative zero, and integers at and past the
    // signed and unsigned 64-bit limits.
    static const std::vector<std::string> numbers = {"0",
                                                     "12",
                                                     "12.9",
                                                     "-3",
                                                     "1e3",
                                                     "2.5e-3",
                                                     "9.2e18",
                                                     "9.3e18",
                                                     "-9.3e18",
                                                     "1e300",
                                                     "-0",
                                                     "0.5",
                                                     "100",
                                                     "4294967296",
                                                     "18446744073709551615",
                                                     "9223372036854775807",
                                                     "-9223372036854775808",
                                                     "123456789012345678901234567890"};
    return Pick(numbers);
  }
  // JSON string texts, escapes and unicode included (already quoted).
  std::string Str() {
    // Includes incomplete or invalid percent sequences, empty path segments and number-like
    // strings; one element carries raw UTF-8 bytes, written as hex escapes in the C++ literal
    // rather than as JSON escapes.
    static const std::vector<std::string> texts = {R"("")",
                                                   R"("a")",
                                                   R"("R/a%20b/old")",
                                                   R"("top")",
                                                   R"("R/new%2Fname")",
                                                   R"("%C3%A9t%C3%A9/x")",
                                                   R"("a%C3/b")",
                                                   R"("%")",
                                                   R"("%4")",
                                                   R"("%zz/q")",
                                                   R"("\u00e9\u4e2d/\ud83d\ude00")",
                                                   R"("tab\there")",
                                                   R"("q\"uote/\\back")",
                                                   R"("nul\u0000byte/n")",
                                                   "\"\xc3\xa9/\xe4\xb8\xad\"",
                                                   R"("/")",
                                                   R"("//")",
                                                   R"("R/")",
                                                   R"("12")",
                                                   R"("1e3")",
                                                   R"("inf")",
                                                   R"("nan")",
                                                   R"(" 7 ")"};
    return Pick(texts);
  }
  std::string Time() {
    // Mixes valid timestamps with impossible days and hours, an offset instead of Z, single-digit
    // fields, a fractional pre-1970 time and non-times.
    static const std::vector<std::string> times = {R"("2026-01-01T00:00:00Z")",
                                                   R"("2013-05-06T14:22:10.5Z")",
                                                   R"("")",
                                                   R"("garbage")",
                                                   R"("2013-02-30T00:00:00Z")",
                                                   R"("1969-12-31T23:59:59.9995Z")",
                                                   R"("2013-05-06T25:00:00Z")",
                                                   R"("2013-05-06T14:22:10+01:00")",
                                                   R"("20%00000Z")",
                                                   R"("9999-12-31T23:59:59.999Z")",
                                                   R"("2013-05-06T1:2:3Z")"};
    return Pick(times);
  }
  std::string WrongKind() {
    // The set includes a string and objects, so a "wrong" value can still match the kind a reader
    // expects.
    static const std::vector<std::string> values = {
        "null", "true", "false", "7", "\"text\"", "[]", "{}", "[{\"href\":\"x\"}]"};
    return Pick(values);
  }
  // Any value, for members nobody reads.
  std::string Any(int depth) {
    // depth caps nesting: at 0 a scalar comes back, and each level above stops early half the
    // time; with Page's depth of 2, extra is at most two containers deep.
    if (depth <= 0 || Chance(0.5)) return Chance(0.5) ? Str() : Number();
    if (Chance(0.5)) return Array({Any(depth - 1), Any(depth - 1)});
    Members members;
    members.emplace_back("k", Any(depth - 1));
    members.emplace_back("href", Str());
    return Object(members);
  }
  // A string, or now and then something else.
  std::string StrOr(double wrong) { return Chance(wrong) ? WrongKind() : Str(); }

  // When href is skipped, 10% of the time, the result is an empty object.
  std::string Href() {
    Members link;
    Maybe(link, "href", 0.9, [this] { return StrOr(0.1); });
    return Object(link);
  }
  std::string Links() {
    Members links;
    Maybe(links, "self", 0.7, [this] {
      if (Chance(0.05)) return WrongKind();
      Members self;
      Maybe(self, "href", 0.95, [this] {
        // Candidate self URLs with a port and query, no path, a bare word and a non-ASCII host
        // escape.
        static const std::vector<std::string> urls = {
            R"("https://svc.example:8443/api/v1/journal?since=5")", R"("https://svc.example")",
            R"("http://x/")", R"("short")", R"("https://h\u00e9st/p")"};
        return Chance(0.05) ? WrongKind() : Pick(urls);
      });
      return Object(self);
    });
    // next and nextJournal share one builder, each non-object 10% of the time.
    Maybe(links, "next", 0.3, [this] { return Chance(0.1) ? WrongKind() : Href(); });
    Maybe(links, "nextJournal", 0.5, [this] { return Chance(0.1) ? WrongKind() : Href(); });
    return Object(links);
  }
  std::string Quota() {
    if (Chance(0.05)) return WrongKind();
    Members quota;
    // A fifth of the totals and used counts arrive as strings, or through StrOr as some other
    // kind.
    Maybe(quota, "total", 0.8, [this] { return Chance(0.2) ? StrOr(0.3) : Number(); });
    Maybe(quota, "used", 0.8, [this] { return Chance(0.2) ? StrOr(0.3) : Number(); });
    return Object(quota);
  }
  std::string ItemLinks() {
    Members links;
    Maybe(links, "source", 0.9, [this] { return Chance(0.05) ? WrongKind() : Href(); });
    Maybe(links, "destination", 0.3, [this] { return Chance(0.05) ? WrongKind() : Href(); });
    return Object(links);
  }
  // content set adds md5 and size, used for asset content; collection and mount details pass
  // false.
  std::string Details(bool content) {
    if (Chance(0.03)) return WrongKind();
    Members details;
    Maybe(details, "links", 0.93, [this] { return Chance(0.03) ? WrongKind() : ItemLinks(); });
    Maybe(details, "etag", 0.5, [this] { return StrOr(0.05); });
    Maybe(details, "modified", 0.5, [this] { return Chance(0.05) ? WrongKind() : Time(); });
    if (content) {
      Maybe(details, "md5", 0.5, [this] { return StrOr(0.05); });
      Maybe(details, "size", 0.8, [this] { return Chance(0.05) ? WrongKind() : Number(); });
    }
    return Object(details);
  }
  std::string Tags() {
    if (Chance(0.05)) return WrongKind();
    Members tags;
    Maybe(tags, "values", 0.8, [this] {
      if (Chance(0.05)) return WrongKind();
      std::vector<std::string> values;
      // The count 0 to 3 is drawn once when the loop starts, then counted down.
      for (int i = Below(4); i > 0; --i) values.push_back(Chance(0.8) ? Str() : WrongKind());
      return Array(values);
    });
    Maybe(tags, "links", 0.6, [this] { return ItemLinks(); });
    return Object(tags);
  }
  std::string Resource() {
    if (Chance(0.03)) return WrongKind();
    Members resource;
    Maybe(resource, "id", 0.95, [this] { return StrOr(0.03); });
    Maybe(resource, "created", 0.4, [this] { return Chance(0.05) ? WrongKind() : Time(); });
    // Five shapes with equal weight; the member for cases 0 to 2 is added with p of 1, though
    // Maybe can still duplicate it.
    switch (Below(5)) {
      case 0:
        Maybe(resource, "collection", 1, [this] { return Details(false); });
        break;
      case 1:
        Maybe(resource, "mount", 1, [this] { return Details(false); });
        break;
      case 2:
        Maybe(resource, "asset", 1, [this] {
          if (Chance(0.03)) return WrongKind();
          Members asset;
          Maybe(asset, "content", 0.95, [this] { return Details(true); });
          return Object(asset);
        });
        break;
      case 3:  // several item members: the first of collection, mount, asset counts
        // Built by concatenation rather than Maybe and Object, so content is always present and
        // the inner object is never shuffled or duplicated.
        Maybe(resource, "asset", 0.7, [this] { return "{\"content\":" + Details(true) + "}"; });
        Maybe(resource, "mount", 0.7, [this] { return Details(false); });
        Maybe(resource, "collection", 0.5, [this] { return Details(false); });
        break;
      default:  // tags only
        break;
    }
    Maybe(resource, "tags", 0.3, [this] { return Tags(); });
    return Object(resource);
  }
  std::string Error() {
    if (Chance(0.1)) return WrongKind();
    Members error;
    Maybe(error, "links", 0.5, [this] { return ItemLinks(); });
    Maybe(error, "entityId", 0.5, [this] { return StrOr(0.1); });
    Maybe(error, "cause", 0.5, [this] { return StrOr(0.1); });
    Maybe(error, "message", 0.5, [this] { return StrOr(0.1); });
    return Object(error);
  }
  std::string Entry() {
    // 5% of entries are not objects: half strings from Str, half from WrongKind.
    if (Chance(0.05)) return Chance(0.5) ? Str() : WrongKind();
    Members entry;
    Maybe(entry, "requestId", 0.5, [this] { return StrOr(0.1); });
    Maybe(entry, "created", 0.5, [this] { return Chance(0.05) ? WrongKind() : Time(); });
    Maybe(entry, "modification", 0.9, [this] {
      // Besides the expected words, a capitalised variant and an empty string test exact matching.
      static const std::vector<std::string> words = {
          R"("created")", R"("deleted")",  R"("updated")", R"("updated_tags")",
          R"("moved")",   R"("rejected")", R"("Created")", R"("")"};
      return Chance(0.05) ? WrongKind() : Pick(words);
    });
    Maybe(entry, "error", 0.1, [this] { return Error(); });
    // resource is missing from 5% of entries, leaving entries that carry only their other members.
    Maybe(entry, "resource", 0.95, [this] { return Resource(); });
    return Object(entry);
  }

  // Elements mirror entry details with flatter names, each member optional and sometimes the wrong
  // kind.
  std::string ListingElement() {
    if (Chance(0.05)) return WrongKind();
    Members element;
    Maybe(element, "id", 0.95, [this] { return StrOr(0.03); });
    Maybe(element, "name", 0.95, [this] { return StrOr(0.03); });
    Maybe(element, "entityTag", 0.5, [this] { return StrOr(0.1); });
    Maybe(element, "modified", 0.5, [this] { return Chance(0.1) ? WrongKind() : Time(); });
    Maybe(element, "md5", 0.5, [this] { return StrOr(0.1); });
    Maybe(element, "size", 0.6, [this] { return Chance(0.1) ? WrongKind() : Number(); });
    return Object(element);
  }
  std::string ListingArray() {
    if (Chance(0.05)) return WrongKind();
    std::vector<std::string> elements;
    // Below(8) yields 0 to 7 elements.
    for (int i = Below(8); i > 0; --i) elements.push_back(ListingElement());
    return Array(elements);
  }

  // The only state, advanced by every non-static builder; Array and Quote are static and draw
  // nothing.
  std::mt19937 random_;
};

}  // namespace qovatest
