// JSON parsing and encoding throughput on a journal-sized document.
//
// The value tree pays one allocation per node and std::map members, while
// RapidJSON's own DOM parses into a pooled arena; the DOM figure on the same
// text, in the same run, is the yardstick. Target: the handler takes at most
// three times the DOM's time (see the "ratio" counter). malloc and free of
// one block per node hold it at 5 to 9 times; json_tree_floor shows that
// floor, and README.md where the time goes.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "BenchResult.h"
#include "qova/JsonHandler.h"
#include "syncclient/QOVAJournalPageReader.h"
#include "syncclient/QOVAJournalTreeReader.h"

namespace {

using TavroQOVA::JsonHandler;

// A page of journal entries as the sync service sends them: an "_embedded"
// array of item objects with paths, ids, entity tags, timestamps, numbers,
// flags, a small nested object and a small "tags" array.
std::string MakeJournalPage(std::size_t entries) {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(seed >> 33);
  };
  static const char* const folders[] = {"Documents", "Photos/2023/Summer", "Projects/qova",
                                        "Shared/Team Reports", "Music/Albums/Live"};
  static const char* const types[] = {"application/pdf", "image/jpeg", "text/plain",
                                      "application/vnd.ms-excel", "audio/mpeg"};
  static const char* const tags[] = {"work", "private", "shared", "archive", "2023", "draft"};

  std::string text =
      "{\"_links\":{\"self\":{\"href\":\"/journal?cursor=1842\"},\"next\":{\"href\":"
      "\"/journal?cursor=1843\"}},\"_embedded\":{\"items\":[";
  text.reserve(entries * 460 + 256);
  char entry[1024];
  for (std::size_t i = 0; i < entries; ++i) {
    const unsigned a = next(), b = next(), c = next(), d = next();
    const int length = std::snprintf(
        entry, sizeof entry,
        "%s{\"path\":\"/%s/file-%06zu-%08x.dat\",\"id\":\"%08x-%04x-4%03x-a%03x-%08x%04x\","
        "\"etag\":\"\\\"%08x%08x\\\"\",\"created\":\"2023-%02u-%02uT%02u:%02u:%02u.%03uZ\","
        "\"modified\":\"2024-%02u-%02uT%02u:%02u:%02u.%03uZ\",\"size\":%u,\"version\":%u,"
        "\"rating\":%u.%02u,\"isFolder\":%s,\"deleted\":%s,\"mimeType\":\"%s\","
        "\"owner\":{\"id\":\"user-%u\",\"name\":\"User %u\",\"quota\":%u},"
        "\"tags\":[\"%s\",\"%s\"]}",
        i ? "," : "", folders[a % 5], i, b, a, b & 0xFFFF, c & 0xFFF, d & 0xFFF, c, d & 0xFFFF, a,
        d, a % 12 + 1, b % 28 + 1, c % 24, d % 60, a % 60, b % 1000, b % 12 + 1, c % 28 + 1, d % 24,
        a % 60, b % 60, c % 1000, a % 50000000, b % 100, c % 5, d % 100, a % 7 ? "false" : "true",
        b % 11 ? "false" : "true", types[c % 5], d % 1000, d % 1000, a, tags[a % 6], tags[b % 6]);
    text.append(entry, static_cast<std::size_t>(length));
  }
  text += "]},\"cursor\":\"1843\",\"hasMore\":true}";
  return text;
}

const std::string& Page() {
  static const std::string page = MakeJournalPage(24000);
  return page;
}

void BM_JsonHandlerParse(benchmark::State& state) {
  const std::string& text = Page();
  if (!JsonHandler(text).isValid()) state.SkipWithError("document did not parse");
  for (auto _ : state) {
    JsonHandler handler(text);
    benchmark::DoNotOptimize(handler.GetValue());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_JsonHandlerParse)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDomParse(benchmark::State& state) {
  const std::string& text = Page();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError()) state.SkipWithError("document did not parse");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonDomParse)->Unit(benchmark::kMillisecond);

// Both parsers back to back in each iteration, so that the ratios compare
// like with like (same cache and frequency state). Building and freeing are
// timed apart: "ratio" covers both, "build_ratio" the parse alone.
void BM_ParseTimeRatio(benchmark::State& state) {
  typedef std::chrono::steady_clock Clock;
  const std::string& text = Page();
  Clock::duration handlerBuild{}, handlerFree{}, domBuild{}, domFree{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    std::optional<JsonHandler> handler(std::in_place, text);
    benchmark::DoNotOptimize(handler->GetValue());
    Clock::time_point t1 = Clock::now();
    handler.reset();
    Clock::time_point t2 = Clock::now();
    std::optional<rapidjson::Document> document(std::in_place);
    document->Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(*document);
    Clock::time_point t3 = Clock::now();
    document.reset();
    Clock::time_point t4 = Clock::now();
    handlerBuild += t1 - t0;
    handlerFree += t2 - t1;
    domBuild += t3 - t2;
    domFree += t4 - t3;
  }
  auto ms = [&state](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["handler_ms"] = ms(handlerBuild + handlerFree);
  state.counters["handler_free_ms"] = ms(handlerFree);
  state.counters["dom_ms"] = ms(domBuild + domFree);
  state.counters["ratio"] = ms(handlerBuild + handlerFree) / ms(domBuild + domFree);
  state.counters["build_ratio"] = ms(handlerBuild) / ms(domBuild);
}
BENCHMARK(BM_ParseTimeRatio)->Unit(benchmark::kMillisecond);

// The floor that the value tree's layout sets: the same tree built from an
// already parsed DOM (no tokenising, vectors reserved, keys and strings
// copied once) and freed again, against the DOM parse in the same
// iteration. What the handler spends above this is parsing; this figure
// itself is malloc and free, one call per node (see README.md).
void CopyTree(const rapidjson::Value& from, TavroQOVA::JsonValue& to) {
  using TavroQOVA::JsonValue;
  if (from.IsObject()) {
    to = JsonValue(JsonValue::ObjectType);
    for (const auto& member : from.GetObject())
      CopyTree(member.value,
               to.GetMap()[std::string(member.name.GetString(), member.name.GetStringLength())]);
  } else if (from.IsArray()) {
    to = JsonValue(JsonValue::ArrayType);
    to.GetList().resize(from.Size());
    for (rapidjson::SizeType i = 0; i < from.Size(); ++i) CopyTree(from[i], to.GetList()[i]);
  } else if (from.IsString()) {
    to = JsonValue(JsonValue::StringType);
    to.GetString().assign(from.GetString(), from.GetStringLength());
  } else if (from.IsNumber()) {
    to = JsonValue(from.GetDouble());
  } else if (from.IsBool()) {
    to = JsonValue(from.GetBool());
  }
}

void BM_LayoutFloorRatio(benchmark::State& state) {
  typedef std::chrono::steady_clock Clock;
  const std::string& text = Page();
  rapidjson::Document parsed;
  parsed.Parse(text.c_str(), text.size());
  Clock::duration tree{}, dom{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    {
      TavroQOVA::JsonValue copy;
      CopyTree(parsed, copy);
      benchmark::DoNotOptimize(copy);
    }
    Clock::time_point t1 = Clock::now();
    {
      rapidjson::Document document;
      document.Parse(text.c_str(), text.size());
      benchmark::DoNotOptimize(document);
    }
    tree += t1 - t0;
    dom += Clock::now() - t1;
  }
  auto ms = [&state](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["tree_ms"] = ms(tree);
  state.counters["dom_ms"] = ms(dom);
  state.counters["floor_ratio"] = ms(tree) / ms(dom);
}
BENCHMARK(BM_LayoutFloorRatio)->Unit(benchmark::kMillisecond);

void BM_JsonEncode(benchmark::State& state) {
  JsonHandler handler(Page());
  std::string out;
  for (auto _ : state) {
    JsonHandler::JsonEncode(handler.GetValue(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond);

void BM_JsonValueCopy(benchmark::State& state) {
  JsonHandler handler(Page());
  for (auto _ : state) {
    TavroQOVA::JsonValue copy(handler.GetValue());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Page().size()));
}
BENCHMARK(BM_JsonValueCopy)->Unit(benchmark::kMillisecond);

// A journal page in the service's own format (24,000 entries: collections
// and assets with links, tags, times and sizes) read into QOVAFileObj
// records: by the client's reader, which works from the parser's events
// ("ours"), and by the tree-based reading it replaced ("tree"), against
// RapidJSON's DOM parse of the same text (the peer; the ratio is for
// information only).
std::string MakeServicePage(std::size_t entries) {
  std::string text = R"({"fullListing":true,"userJournal":true,"_links":{"self":{"href":)"
                     R"("https://svc.example/api/v1/journal"},"nextJournal":{"href":)"
                     R"("https://svc.example/api/v1/journal?since=9"}},"entries":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    if (i) text += ",";
    text += R"({"modification":"created","requestId":"r)" + n +
            R"(","created":"2026-01-01T00:00:00Z","resource":{"id":"id-)" + n +
            R"(","created":"2026-01-01T00:00:00Z",)";
    if (i % 10 == 0)
      text += R"("collection":{"links":{"source":{"href":"Root/folder%20)" + n +
              R"("}},"etag":"e)" + n + R"(","modified":"2026-01-02T00:00:00.5Z"}}})";
    else
      text += R"("asset":{"content":{"md5":"0123456789abcdef0123456789abcdef","size":)" + n +
              R"(,"links":{"source":{"href":"Root/folder%20)" + std::to_string(i / 10) + "/file" +
              n + R"(.txt"}},"etag":"e)" + n +
              R"(","modified":"2026-01-02T00:00:00.5Z"}},"tags":{"values":["a","b"]}}})";
  }
  return text + "]}";
}

template <class Reader>
void ReadServicePage(const std::string& text, benchmark::State& state) {
  std::string position, next;
  TavroQOVA::QOVAJournalRead read(position, next);
  TavroQOVA::QOVAFileObjList records;
  Reader reader;
  if (!reader.Parse(text) ||
      reader.Apply(read, records) != TavroQOVA::QOVAJournalPageOutcome::Last ||
      records.size() != 24000)
    state.SkipWithError("the journal page was not read");
  benchmark::DoNotOptimize(records.data());
}

void BM_JournalPageRecords(benchmark::State& state) {
  typedef std::chrono::steady_clock Clock;
  static const std::string text = MakeServicePage(24000);
  Clock::duration events{}, tree{}, dom{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    ReadServicePage<TavroQOVA::QOVAJournalPageReader>(text, state);
    Clock::time_point t1 = Clock::now();
    ReadServicePage<TavroQOVA::QOVAJournalTreeReader>(text, state);
    Clock::time_point t2 = Clock::now();
    {
      rapidjson::Document document;
      document.Parse(text.c_str(), text.size());
      benchmark::DoNotOptimize(document);
    }
    Clock::time_point t3 = Clock::now();
    events += t1 - t0;
    tree += t2 - t1;
    dom += t3 - t2;
  }
  auto ms = [&state](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["events_ms"] = ms(events);
  state.counters["tree_ms"] = ms(tree);
  state.counters["dom_ms"] = ms(dom);
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_JournalPageRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qova_bench::RunWithResults(
      argc, argv,
      {{"BM_ParseTimeRatio", "json_parse", "handler_ms", "dom_ms", "ratio", "ms", "ratio <= 3"},
       {"BM_JournalPageRecords", "journal_page_records", "events_ms", "dom_ms", "", "ms", "-"},
       {"BM_JournalPageRecords", "journal_page_records_tree", "tree_ms", "dom_ms", "", "ms", "-"},
       {"BM_LayoutFloorRatio", "json_tree_floor", "tree_ms", "dom_ms", "floor_ratio", "ms", "-"}});
}
