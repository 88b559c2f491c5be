// Every operation family against every fault the development server injects:
// the error each must report, or the retry that hides the fault, and what a
// failure must leave behind (a download's destination untouched, no half-stored
// upload, the journal position not moved). docs/fault-matrix.md holds the same
// table with its reasons.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "E2ESupport.h"
#include "engine/QOVAServerPath.h"
#include "longpoll/LongPollWorker.h"
#include "qova/QOVASyncServerInf.h"
#include "support/QOVAPropStore.h"
#include "transfer/TransferRetryPolicy.h"

namespace {

using namespace qovatest;
using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAErrorType;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

enum Op {
  kInfo,
  kList,
  kMakeFolder,
  kUpload,
  kChunkPart,
  kChunkCommit,
  kDownload,
  kJournal,
  kLongPoll,
  kOpCount
};
const char* const kOpNames[kOpCount] = {"file info", "list folder",         "make folder",
                                        "upload",    "chunked upload part", "chunked upload commit",
                                        "download",  "journal read",        "long poll"};

constexpr int kNA = -1;  // the fault means nothing for that operation
constexpr int OK = TavroQOVA::QOVA_OK;
constexpr int AUTH = TavroQOVA::QOVA_ERR_UNAUTHORIZED;
constexpr int FORBID = TavroQOVA::QOVA_ERR_FORBIDDEN;
constexpr int QUOTA = TavroQOVA::QOVA_ERR_QUOTA;
constexpr int SKEW = TavroQOVA::QOVA_ERR_CLOCK_SKEW;
constexpr int NOTFOUND = TavroQOVA::QOVA_ERR_NOT_FOUND;
constexpr int CONFLICT = TavroQOVA::QOVA_ERR_CONFLICT;
constexpr int PRECOND = TavroQOVA::QOVA_ERR_PRECONDITION;
constexpr int BUSY = TavroQOVA::QOVA_ERR_UNAVAILABLE;
constexpr int SERVER = TavroQOVA::QOVA_ERR_SERVER;
constexpr int PARSE = TavroQOVA::QOVA_ERR_PARSE;
constexpr int UNKNOWN = TavroQOVA::QOVA_ERR_UNKNOWN;

// One fault (the members after method and path of a /_dev/faults entry) and
// the outcome per operation, in Op order.
struct Row {
  const char* name;
  const char* fault;
  int expected[kOpCount];
};

// Status answers reach the application as their error type unless the
// built-in retry takes them: a "Retry-After" header, or 503 (once). The
// journal reader has its own retry instead (409, 503, time-outs) and asks the
// network for none. Resets and stalls are retried like 503; where the server
// had done the work before its answer broke off, the retry meets the result:
// the folder exists (405, type 17) or the file does ("If-None-Match: *", 412).
// Answers whose body the operation does not read (a part's 204, an upload's
// or a new folder's answer, a file's content) have no unreadable form; nor
// does a part's answer have a body to cut.
const Row kRows[] = {
    // info      list      folder    upload    part      commit    download  journal   poll
    {"401", R"("status":401)", {AUTH, AUTH, AUTH, AUTH, AUTH, AUTH, AUTH, AUTH, AUTH}},
    {"403",
     R"("status":403)",
     {FORBID, FORBID, FORBID, FORBID, FORBID, FORBID, FORBID, FORBID, FORBID}},
    {"403 subStatus 1",
     R"("status":403,"body":"{\"subStatus\":1}")",
     {QUOTA, QUOTA, QUOTA, QUOTA, QUOTA, QUOTA, QUOTA, QUOTA, QUOTA}},
    {"403 subStatus 2",
     R"("status":403,"body":"{\"subStatus\":2}")",
     {FORBID, FORBID, FORBID, FORBID, FORBID, FORBID, FORBID, FORBID, FORBID}},
    {"403 clock skew",
     R"("status":403,"body":"<Error><Code>RequestTimeTooSkewed</Code></Error>")",
     {SKEW, SKEW, SKEW, SKEW, SKEW, SKEW, SKEW, SKEW, SKEW}},
    // A part or commit answered 404 means the session expired: the upload
    // starts one new session. A commit answered 409 means bytes are missing:
    // the client asks what arrived, sends the rest and commits again.
    {"404",
     R"("status":404)",
     {NOTFOUND, NOTFOUND, NOTFOUND, NOTFOUND, OK, OK, NOTFOUND, NOTFOUND, NOTFOUND}},
    {"409",
     R"("status":409)",
     {CONFLICT, CONFLICT, CONFLICT, CONFLICT, CONFLICT, OK, CONFLICT, OK, CONFLICT}},
    {"412",
     R"("status":412)",
     {PRECOND, PRECOND, PRECOND, PRECOND, PRECOND, PRECOND, PRECOND, PRECOND, PRECOND}},
    {"429", R"("status":429)", {BUSY, BUSY, BUSY, BUSY, BUSY, BUSY, BUSY, BUSY, BUSY}},
    {"429 Retry-After", R"("status":429,"retryAfter":"1")", {OK, OK, OK, OK, OK, OK, OK, BUSY, OK}},
    {"500",
     R"("status":500)",
     {SERVER, SERVER, SERVER, SERVER, SERVER, SERVER, SERVER, SERVER, SERVER}},
    {"500 Retry-After",
     R"("status":500,"retryAfter":"1")",
     {OK, OK, OK, OK, OK, OK, OK, SERVER, OK}},
    {"503 once", R"("status":503)", {OK, OK, OK, OK, OK, OK, OK, OK, OK}},
    {"503 Retry-After once",
     R"("status":503,"retryAfter":"1")",
     {OK, OK, OK, OK, OK, OK, OK, OK, OK}},
    {"503 twice",
     R"("status":503,"count":2)",
     {BUSY, BUSY, BUSY, BUSY, BUSY, BUSY, BUSY, BUSY, BUSY}},
    {"reset at body start",
     R"("resetAfterBytes":0)",
     {OK, OK, UNKNOWN, PRECOND, kNA, PRECOND, OK, UNKNOWN, OK}},
    {"reset in mid body",
     R"("resetAfterBytes":16)",
     {OK, OK, UNKNOWN, PRECOND, kNA, PRECOND, OK, UNKNOWN, OK}},
    {"reset 1 byte before end",
     R"("resetBeforeEnd":1)",
     {OK, OK, UNKNOWN, PRECOND, kNA, PRECOND, OK, UNKNOWN, OK}},
    {"trickling answer", R"("trickle":true)", {OK, OK, UNKNOWN, PRECOND, OK, PRECOND, OK, OK, OK}},
    // A long poll's answer that is not JSON is not read: the next poll follows.
    {"unreadable body", R"("notJson":true)", {PARSE, PARSE, kNA, kNA, kNA, kNA, kNA, PARSE, OK}},
};

qova_test::DevServerOptions QuickPolls() {
  qova_test::DevServerOptions options;
  options.extraArgs = {"--long-poll-wait", "1"};
  return options;
}

std::string Pattern(size_t size, int seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919 + seed) % 251);
  return content;
}

class FaultMatrixTest : public E2ETest {
 protected:
  FaultMatrixTest() : E2ETest(QuickPolls()) {}

  static void SetUpTestSuite() { movra::SetRetryDelayMillisPerSecond(2); }
  static void TearDownTestSuite() { movra::SetRetryDelayMillisPerSecond(1000); }

  void SetUp() override {
    ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
    ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
    client = std::make_unique<TavroQOVA::QOVASyncServerInf>(server.BaseUrl());
    smallContent = "small file\n";
    small = WriteFile("small.txt", smallContent);
    // One byte over the part size: a session, two parts and a commit.
    big = WriteFile("big.bin", Pattern(10 * 1048576 + 1, 1));
    dlContent = Pattern(65536, 2);
    ASSERT_EQ(Upload(WriteFile("dl-source.bin", dlContent), "dl.bin").GetQOVAError(), OK);
    ASSERT_EQ(Upload(small, "info.txt").GetQOVAError(), OK);
    ASSERT_EQ(QOVAEng::MakeFolder(handle, W("/"), W("listed")).GetQOVAError(), OK);
    ASSERT_EQ(QOVAEng::UploadFile(handle, QOVAFilePath(small), W("/listed"), W("one"), "", "",
                                  nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                  .GetQOVAError(),
              OK);
    destination = (files.Path() / "download-target.bin").string();
    positionKey = TavroQOVA::JournalPositionKey(
        server.BaseUrl() + "/", QOVAAuthentication::GetQOVAConnectionInfo(auth).UserId, "Root");
    // A stored journal position to read on from.
    QOVAFileObjList items;
    QOVAErrorType type = TavroQOVA::QOVA_MORE_DATA;
    for (int round = 0; round < 20 && type == TavroQOVA::QOVA_MORE_DATA; ++round)
      type = QOVAEng::PopulateAccount(handle, items, round == 0).GetQOVAError();
    ASSERT_EQ(type, TavroQOVA::QOVA_OK);
    ASSERT_FALSE(StoredPosition().empty());
  }

  QOVAError Upload(const std::string& local, const std::string& name) {
    return QOVAEng::UploadFile(handle, QOVAFilePath(local), W("/"), W(name), "", "", nullptr,
                               nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT);
  }

  std::string StoredPosition() {
    std::string stored;
    TavroQOVA::QOVAPropStoreAccess access(TavroQOVA::QOVAPropStore::Instance());
    TavroQOVA::QOVAPropStore::Instance().Get(positionKey, stored);
    return stored;
  }

  // Where the operation's fault is aimed: the request that carries its
  // answer, as a /_dev/faults method and path.
  static std::pair<std::string, std::string> Target(Op op, const std::string& name) {
    switch (op) {
      case kInfo:
        return {"GET", "/api/v1/resources/Root/info.txt*"};
      case kList:
        return {"GET", "/api/v1/resources/Root/listed*"};
      case kMakeFolder:
      case kUpload:
        return {"*", "/api/v1/resources/Root/" + name + "*"};
      case kChunkPart:
        return {"PUT", "/api/v1/uploads/*"};
      case kChunkCommit:
        return {"POST", "/api/v1/uploads/*"};
      case kDownload:
        return {"GET", "/api/v1/resources/Root/dl.bin*"};
      case kJournal:
        return {"GET", "/api/v1/journal*"};
      case kLongPoll:
        return {"GET", "/api/v1/notifications*"};
      default:
        return {};
    }
  }

  QOVAError Run(Op op, const std::string& name) {
    // Per-call settings of the calling thread: a stall fails after 2 s, and
    // the journal reader's own retry pause is instant.
    handle.SetCallData("nettimeout", 2.0);
    handle.SetCallData("netRetryIntervalOverride", 0.0);
    switch (op) {
      case kInfo: {
        QOVAFileObj info;
        return QOVAEng::GetRemoteAssetInfo(handle, W("/"), W("info.txt"), info);
      }
      case kList: {
        listed.clear();
        std::string etag;
        return QOVAEng::ListFolder(handle, W("/listed"), listed, etag, false);
      }
      case kMakeFolder:
        return QOVAEng::MakeFolder(handle, W("/"), W(name));
      case kUpload:
        return Upload(small, name);
      case kChunkPart:
      case kChunkCommit:
        return Upload(big, name);
      case kDownload: {
        std::ofstream(destination, std::ios::binary | std::ios::trunc) << "what was there before";
        std::string etag;
        return QOVAEng::DownloadFile(handle, W("/"), W("dl.bin"), QOVAFilePath(destination), etag,
                                     nullptr, nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT);
      }
      case kJournal: {
        QOVAFileObjList items;
        return QOVAEng::PopulateAccount(handle, items, false);
      }
      case kLongPoll: {
        std::string journal, next;
        return client->DoLongPoll(auth, journal, next);
      }
      default:
        return QOVAError(TavroQOVA::QOVA_ERR_UNKNOWN);
    }
  }

  // What a finished operation left behind, whatever its result.
  void CheckAftermath(Op op, const std::string& name, int result,
                      const std::string& positionBefore) {
    switch (op) {
      case kUpload:
      case kChunkPart:
      case kChunkCommit: {
        // Stored whole or not at all.
        const int found = QOVAEng::RemoteAssetExists(handle, W("/"), W(name)).GetQOVAError();
        if (result == OK) ASSERT_EQ(found, OK);
        if (found != OK) {
          EXPECT_EQ(found, NOTFOUND);
          break;
        }
        const std::string check = (files.Path() / "check.bin").string();
        std::string etag, stored, sent;
        ASSERT_EQ(QOVAEng::DownloadFile(handle, W("/"), W(name), QOVAFilePath(check), etag, nullptr,
                                        nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                      .GetQOVAError(),
                  OK);
        ASSERT_TRUE(QOVAEng::GetFileHash(QOVAFilePath(check), stored, false));
        ASSERT_TRUE(QOVAEng::GetFileHash(QOVAFilePath(op == kUpload ? small : big), sent, false));
        EXPECT_EQ(stored, sent);
        std::filesystem::remove(check);
        break;
      }
      case kDownload: {
        EXPECT_EQ(ReadAll(destination), result == OK ? dlContent : "what was there before");
        // No temporary file stays beside the destination.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(files.Path()))
          names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"small.txt", "big.bin", "dl-source.bin",
                                                "download-target.bin"}));
        break;
      }
      case kList:
        // A success holds the folder's one file, never an empty listing.
        if (result == OK) EXPECT_EQ(listed.size(), 1u);
        break;
      case kJournal:
        if (result != OK) EXPECT_EQ(StoredPosition(), positionBefore);
        break;
      default:
        break;
    }
  }

  std::unique_ptr<TavroQOVA::QOVASyncServerInf> client;
  QOVAFileObjList listed;
  std::string small, smallContent, big, dlContent, destination, positionKey;
};

// One test per operation, so a failure names the column; each walks every row.
class FaultMatrixOpTest : public FaultMatrixTest, public ::testing::WithParamInterface<Op> {};

TEST_P(FaultMatrixOpTest, EveryFaultGivesItsDocumentedOutcome) {
  const Op op = GetParam();
  int index = 0;
  for (const Row& row : kRows) {
    const int expected = row.expected[op];
    ++index;
    if (expected == kNA) continue;
    SCOPED_TRACE(std::string(kOpNames[op]) + " / " + row.name);
    const std::string name = "item-" + std::to_string(index);
    const auto target = Target(op, name);
    server.InjectFault(R"({"method":")" + target.first + R"(","path":")" + target.second + "\"," +
                       row.fault + "}");
    const std::string positionBefore = StoredPosition();
    const QOVAError result = Run(op, name);
    EXPECT_EQ(static_cast<int>(result.GetQOVAError()), expected)
        << "status " << result.StatusCode() << " " << result.Error();
    // The fault was met and used up (the retried ones included).
    EXPECT_EQ(server.Control("GET", "/_dev/faults", ""), R"({"faults":[]})");
    server.Control("DELETE", "/_dev/faults", "");
    CheckAftermath(op, name, result.GetQOVAError(), positionBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, FaultMatrixOpTest,
                         ::testing::Values(kInfo, kList, kMakeFolder, kUpload, kChunkPart,
                                           kChunkCommit, kDownload, kJournal, kLongPoll),
                         [](const ::testing::TestParamInfo<Op>& info) {
                           std::string name = kOpNames[info.param];
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

TEST_F(FaultMatrixTest, ExpiredTokenIsUnauthorizedForEveryOperation) {
  server.Control("POST", "/_dev/tokens/expire", R"({"user":"alice"})");
  for (int op = 0; op < kOpCount; ++op) {
    SCOPED_TRACE(kOpNames[op]);
    const std::string positionBefore = StoredPosition();
    const QOVAError result = Run(static_cast<Op>(op), "expired-" + std::to_string(op));
    EXPECT_EQ(result.GetQOVAError(), TavroQOVA::QOVA_ERR_UNAUTHORIZED);
    if (op == kDownload || op == kJournal)
      CheckAftermath(static_cast<Op>(op), "", result, positionBefore);
  }
  // Nothing was stored either: seen through a new sign-in.
  QOVAEng::RemoveQOVAConnection(handle);
  TavroQOVA::QOVAAuthentication::TerminateSession(auth);
  ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  for (Op op : {kMakeFolder, kUpload, kChunkPart, kChunkCommit})
    EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/"), W("expired-" + std::to_string(op)))
                  .GetQOVAError(),
              TavroQOVA::QOVA_ERR_NOT_FOUND)
        << kOpNames[op];
}

// The server goes away while it holds a poll and comes back on the same port
// and data: the poll ends with a failure or, retried, succeeds; the next poll
// works either way.
TEST_F(FaultMatrixTest, ServerRestartDuringALongPoll) {
  server.InjectFault(R"({"method":"GET","path":"/api/v1/notifications*","delayMs":5000})");
  std::atomic<int> type{-1};
  std::thread poll([&] {
    handle.SetCallData("netErrorRetryCnt", 0.0);
    std::string journal, next;
    type = client->DoLongPoll(auth, journal, next).GetQOVAError();
  });
  // The poll is held once the fault has been taken.
  qova_test::WaitUntil(
      [&] { return server.Control("GET", "/_dev/faults", "") == R"({"faults":[]})"; },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  server.Restart();
  poll.join();
  EXPECT_NE(type.load(), OK);
  std::string journal, next;
  handle.SetCallData("netErrorRetryCnt", 1.0);
  EXPECT_EQ(client->DoLongPoll(auth, journal, next).GetQOVAError(), TavroQOVA::QOVA_OK);
}

// The worker's pauses between polls and after errors, 20 ms instead of seconds.
class QuickClock : public TavroQOVA::LongPollClock {
 public:
  void SleepInterruptible(int) override {
    boost::this_thread::sleep(boost::posix_time::milliseconds(20));
  }
};

// What the change callback saw and the position stored at each delivery; it
// refuses every page until told to accept.
struct RefusingReceiver {
  std::mutex mutex;
  std::condition_variable changed;
  int deliveriesWithChange = 0;
  bool accept = false;
  std::vector<std::string> storedAtDelivery;
  std::string positionKey;

  static QOVAError Callback(QOVAFileObjList& items, void* data) {
    auto* self = static_cast<RefusingReceiver*>(data);
    std::string stored;
    {
      TavroQOVA::QOVAPropStoreAccess access(TavroQOVA::QOVAPropStore::Instance());
      TavroQOVA::QOVAPropStore::Instance().Get(self->positionKey, stored);
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    self->storedAtDelivery.push_back(stored);
    for (const QOVAFileObj& item : items) self->deliveriesWithChange += U(item.Name) == "w.txt";
    self->changed.notify_all();
    return QOVAError(self->accept ? TavroQOVA::QOVA_OK : TavroQOVA::QOVA_ERR_PROCESSING);
  }
};

// Journal reads that fail in every way between deliveries of a page the
// application keeps refusing: the stored position never moves until it accepts.
TEST_F(FaultMatrixTest, WorkerStoresNoPositionPastARefusedPageWhileTheJournalFails) {
  QuickClock clock;
  TavroQOVA::LongPollClock* previous = TavroQOVA::InstallLongPollClock(&clock);
  TavroQOVA::QOVAEngOverrides overrides;
  overrides.SyncBase(server.BaseUrl());
  overrides.ForceCheckJournalCount(1);  // every poll reads the journal
  TavroQOVA::QOVAHandle worker;
  ASSERT_EQ(QOVAEng::CreateQOVAConnection(auth, W("Root"), "device-worker", worker, &overrides)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  const std::string before = StoredPosition();
  server.Control("POST", "/_dev/change",
                 R"({"user":"alice","op":"create","path":"Root/w.txt","content":"x"})");
  // 409 and 503 meet the reader's own retry pause, shortened by the suite's
  // retry-delay scale.
  for (const char* fault :
       {R"({"method":"GET","path":"/api/v1/journal*","notJson":true})",
        R"({"method":"GET","path":"/api/v1/journal*","status":409})",
        R"({"method":"GET","path":"/api/v1/journal*","status":503,"count":2})",
        R"({"method":"GET","path":"/api/v1/journal*","status":401})",
        R"({"method":"GET","path":"/api/v1/journal*","resetAfterBytes":16})",
        R"({"method":"GET","path":"/api/v1/journal*","status":429,"retryAfter":"1"})",
        R"({"method":"GET","path":"/api/v1/journal*","status":500})"})
    server.InjectFault(fault);

  RefusingReceiver receiver;
  receiver.positionKey = positionKey;
  ASSERT_EQ(
      QOVAEng::RegisterLongPoll(worker, &RefusingReceiver::Callback, &receiver).GetQOVAError(),
      TavroQOVA::QOVA_OK);
  {
    std::unique_lock<std::mutex> lock(receiver.mutex);
    // Refused three times, with the faults used up on the way.
    ASSERT_TRUE(receiver.changed.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return receiver.deliveriesWithChange >= 3; }))
        << receiver.storedAtDelivery.size() << " deliveries; faults left "
        << server.Control("GET", "/_dev/faults", "");
    for (const std::string& stored : receiver.storedAtDelivery) EXPECT_EQ(stored, before);
    receiver.accept = true;
  }
  EXPECT_EQ(server.Control("GET", "/_dev/faults", ""), R"({"faults":[]})");
  // Accepted: the position now moves on.
  bool moved = false;
  for (int i = 0; i < 600 && !moved; ++i) {
    moved = StoredPosition() != before;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(moved);
  QOVAEng::RemoveQOVAConnection(worker);
  TavroQOVA::InstallLongPollClock(previous);
}

}  // namespace
