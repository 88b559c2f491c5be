// Sign-in by code, refresh token and application token; batches with a
// partial failure; change following by long poll, including the promise
// that a refused page is delivered again and its position never stored.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "E2ESupport.h"
#include "engine/QOVAServerPath.h"
#include "longpoll/LongPollWorker.h"
#include "qova/JsonHandler.h"
#include "qova/QOVANetwork.h"
#include "support/QOVAPropStore.h"

namespace {

using namespace qovatest;
using TavroQOVA::Properties;
using TavroQOVA::QOVAAuthentication;
using TavroQOVA::QOVAEng;
using TavroQOVA::QOVAError;
using TavroQOVA::QOVAFileObj;
using TavroQOVA::QOVAFileObjList;
using TavroQOVA::QOVAFilePath;

qova_test::DevServerOptions QuickPolls() {
  qova_test::DevServerOptions options;
  options.extraArgs = {"--long-poll-wait", "1"};
  return options;
}

class SessionFlowTest : public E2ETest {
 protected:
  SessionFlowTest() : E2ETest(QuickPolls()) {}

  // An authorization code for `user`, as a browser sign-in would obtain it.
  std::string AuthorizationCode(const std::string& user, const std::string& password) {
    // Sends the credentials as a URL-encoded form, with client_id "qova-desktop", to the server's
    // authorize endpoint on a network instance of its own. This is outside any session handle, so
    // no library sign-in state is touched.
    Properties form;
    form.set("username", user);
    form.set("password", password);
    form.set("client_id", "qova-desktop");
    Properties headers;
    headers.set("Content-type", "application/x-www-form-urlencoded");
    const auto network = TavroQOVA::QOVANetwork::createInstance(nullptr);
    const TavroQOVA::QOVANetworkResponse answer =
        network->Post(server.BaseUrl() + "/oka/authorize/v1", form, headers);
    const TavroQOVA::JsonHandler json(answer.Response());
    std::string code;
    // Yields an empty string when the answer is not valid JSON or lacks "code", so callers check
    // for emptiness rather than for an error code.
    if (json.isValid()) json.GetStringIfAvail("code", code);
    return code;
  }
};

TEST_F(SessionFlowTest, SignInByCodeRefreshTokenAndApplicationToken) {
  ASSERT_EQ(QOVAAuthentication::CreateNewSession(server.BaseUrl() + "/",
                                                 TavroQOVA::QOVANetworkSettings(), nullptr, auth),
            TavroQOVA::QOVA_OK);
  std::string refresh;
  EXPECT_EQ(QOVAAuthentication::SetUserCredentialsExternal(auth, "", refresh).GetQOVAError(),
            TavroQOVA::QOVA_ERR_INVALID_PARAM);
  EXPECT_NE(
      QOVAAuthentication::SetUserCredentialsExternal(auth, "not-a-code", refresh).GetQOVAError(),
      TavroQOVA::QOVA_OK);
  // The message left by the failed exchange can be read once: the first read returns it and the
  // second finds it empty.
  EXPECT_FALSE(QOVAAuthentication::GetInfoString(auth).empty());
  EXPECT_TRUE(QOVAAuthentication::GetInfoString(auth).empty());

  const std::string code = AuthorizationCode("alice", "alice-pw");
  ASSERT_FALSE(code.empty());
  // A successful exchange fills `refresh`, which is an output here, and sets the access token and
  // the user id on `auth`.
  ASSERT_EQ(QOVAAuthentication::SetUserCredentialsExternal(auth, code, refresh).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_FALSE(refresh.empty());
  const std::string first = QOVAAuthentication::GetQOVAConnectionInfo(auth).AccessToken;
  EXPECT_EQ(QOVAAuthentication::GetQOVAConnectionInfo(auth).UserId, "alice");

  std::string renewed = refresh;
  ASSERT_EQ(QOVAAuthentication::SetUserCredentialsExternal(auth, "", renewed).GetQOVAError(),
            TavroQOVA::QOVA_OK);
  EXPECT_NE(QOVAAuthentication::GetQOVAConnectionInfo(auth).AccessToken, first);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);

  // A token for a named client; the cached one is handed out again without
  // a request (the single-use code would be refused the second time).
  const std::string otherCode = AuthorizationCode("alice", "alice-pw");
  std::string fetched, again;
  ASSERT_EQ(QOVAAuthentication::FetchAccessToken(auth, "qova-desktop", "", otherCode, "", "",
                                                 fetched, true)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);
  ASSERT_EQ(
      QOVAAuthentication::FetchAccessToken(auth, "qova-desktop", "", otherCode, "", "", again, true)
          .GetQOVAError(),
      TavroQOVA::QOVA_OK);
  EXPECT_EQ(again, fetched);
  // With the last argument false, the cached token is not handed out, so the spent code goes to
  // the service again and the call fails.
  EXPECT_NE(QOVAAuthentication::FetchAccessToken(auth, "qova-desktop", "", otherCode, "", "", again,
                                                 false)
                .GetQOVAError(),
            TavroQOVA::QOVA_OK);

  // Bob's token obtained elsewhere: the library works with it and has
  // nothing to revoke at the end.
  TavroQOVA::QOVAAuthHandle bob;
  ASSERT_EQ(QOVAAuthentication::CreateNewSession(server.BaseUrl(), TavroQOVA::QOVANetworkSettings(),
                                                 nullptr, bob),
            TavroQOVA::QOVA_OK);
  const std::string bobToken = server.SignIn("bob", "bob-pw");
  ASSERT_EQ(QOVAAuthentication::SetUserToken(bob, bobToken, "bob").GetQOVAError(),
            TavroQOVA::QOVA_OK);
  TavroQOVA::QOVAHandle bobHandle;
  ASSERT_EQ(Connect(bob, bobHandle, "BobRoot").GetQOVAError(), TavroQOVA::QOVA_OK);
  // QOVA_ERR_NOT_FOUND, rather than an authorization error, shows that a request made with the
  // externally obtained token reached the folder.
  EXPECT_EQ(QOVAEng::RemoteAssetExists(bobHandle, W("/"), W("nothing")).GetQOVAError(),
            TavroQOVA::QOVA_ERR_NOT_FOUND);
  // The connection is removed before its session is ended.
  QOVAEng::RemoveQOVAConnection(bobHandle);
  EXPECT_EQ(QOVAAuthentication::TerminateSession(bob).GetQOVAError(), TavroQOVA::QOVA_OK);
  // Still valid at the service: the library did not sign bob out.
  EXPECT_NO_THROW(server.Control("GET", "/_dev/faults", ""));

  // A wrong password is reported, with the service's message once.
  TavroQOVA::QOVAAuthHandle wrong;
  EXPECT_NE(SignIn(wrong, "alice", "wrong").GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_FALSE(QOVAAuthentication::GetInfoString(wrong).empty());
  // A handle whose sign-in failed does not verify; it reports QOVA_ERR_INVALID_PARAM.
  EXPECT_EQ(QOVAAuthentication::VerifyAuthentication(wrong).GetQOVAError(),
            TavroQOVA::QOVA_ERR_INVALID_PARAM);
  // Ended even after the failed sign-in; the result is ignored.
  QOVAAuthentication::TerminateSession(wrong);
}

TEST_F(SessionFlowTest, BatchDeletionReportsPartialFailure) {
  ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  // One local file is uploaded under two names, so the two batch items differ only in the tag they
  // carry.
  const std::string local = WriteFile("f.txt", "content");
  for (const char* name : {"one", "two"})
    ASSERT_EQ(QOVAEng::UploadFile(handle, QOVAFilePath(local), W("/"), W(name), "", "", nullptr,
                                  nullptr, TavroQOVA::FILE_TRANSFER_DEFAULT)
                  .GetQOVAError(),
              TavroQOVA::QOVA_OK);
  QOVAFileObj one;
  ASSERT_EQ(QOVAEng::GetRemoteAssetInfo(handle, W("/"), W("one"), one).GetQOVAError(),
            TavroQOVA::QOVA_OK);

  // Item one carries its current ETag and item two a made-up quoted tag, so only the second
  // deletion should fail its precondition.
  TavroQOVA::QOVABatchJob job(TavroQOVA::QOVABatchJob::BATCH_DELETE);
  job.Items.emplace_back(W("/"), W("one"), QOVAFileObj::FILEOBJ_ASSET, one.ETag);
  job.Items.emplace_back(W("/"), W("two"), QOVAFileObj::FILEOBJ_ASSET, "\"stale\"");
  // A batch whose items end differently reports QOVA_ERR_MULTI_STATUS as a whole, and each item
  // keeps its own HTTP status.
  EXPECT_EQ(QOVAEng::PerformBatchCmd(handle, job).GetQOVAError(), TavroQOVA::QOVA_ERR_MULTI_STATUS);
  EXPECT_EQ(job.Items[1].StatusCode(), 412);
  // Items are applied one by one: "one" is gone and "two" survives its refused deletion.
  EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/"), W("one")).GetQOVAError(),
            TavroQOVA::QOVA_ERR_NOT_FOUND);
  EXPECT_EQ(QOVAEng::RemoteAssetExists(handle, W("/"), W("two")).GetQOVAError(),
            TavroQOVA::QOVA_OK);
}

// What the change callback saw; it refuses the first page that holds
// `refuseName`, and notes the stored position at every delivery.
struct Deliveries {
  // Guards every field below, which are shared between the polling callback and the test thread
  // that waits in WaitFor or reads the results.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> pages;  // names per delivery
  // Index-aligned with `pages`: entry i is the journal position found in the store when delivery i
  // arrived.
  std::vector<std::string> storedAtDelivery;
  std::string refuseName;
  bool refused = false;
  // Property-store key under which the journal position of this user and root is kept.
  std::string positionKey;

  static TavroQOVA::QOVAError Callback(QOVAFileObjList& items, void* data) {
    auto* self = static_cast<Deliveries*>(data);
    std::vector<std::string> names;
    for (const QOVAFileObj& item : items) names.push_back(U(item.Name));
    std::string stored;
    {
      // The stored position is read before anything is recorded, under a QOVAPropStoreAccess held
      // only for this read and released at the closing brace, before `self->mutex` is taken.
      TavroQOVA::QOVAPropStoreAccess access(TavroQOVA::QOVAPropStore::Instance());
      TavroQOVA::QOVAPropStore::Instance().Get(self->positionKey, stored);
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    const bool holds = std::find(names.begin(), names.end(), self->refuseName) != names.end();
    self->pages.push_back(names);
    self->storedAtDelivery.push_back(stored);
    // Waiters are woken before the return value is chosen, so a refused page counts as a delivery
    // too.
    self->changed.notify_all();
    // Only the first page holding `refuseName` is refused; every later one, including its
    // redelivery, is accepted.
    if (holds && !self->refused) {
      self->refused = true;
      return TavroQOVA::QOVAError(TavroQOVA::QOVA_ERR_PROCESSING);
    }
    return TavroQOVA::QOVAError(TavroQOVA::QOVA_OK);
  }

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers deliveries made before the wait began. The call returns false if fewer
    // than `count` pages have arrived after 30 seconds.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return pages.size() >= count; });
  }
};

// Pauses between polls of 50 ms instead of seconds.
class QuickClock : public TavroQOVA::LongPollClock {
 public:
  // The requested duration is ignored and every pause is a fixed 50 ms.
  void SleepInterruptible(int) override {
    boost::this_thread::sleep(boost::posix_time::milliseconds(50));
  }
};

TEST_F(SessionFlowTest, LongPollFollowsChangesAndRedeliversARefusedPage) {
  QuickClock clock;
  TavroQOVA::LongPollClock* previous = TavroQOVA::InstallLongPollClock(&clock);
  ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  TavroQOVA::QOVAEngOverrides overrides;
  overrides.SyncBase(server.BaseUrl());
  overrides.ForceCheckJournalCount(1);  // a poll without news still reads the journal
  // Created directly rather than through Connect so that the engine overrides can be passed.
  ASSERT_EQ(
      QOVAEng::CreateQOVAConnection(auth, W("Root"), "device", handle, &overrides).GetQOVAError(),
      TavroQOVA::QOVA_OK);
  ASSERT_EQ(QOVAEng::MakeFolder(handle, W("/"), W("seen")).GetQOVAError(), TavroQOVA::QOVA_OK);

  // A full listing first, delivered in one piece.
  QOVAFileObjList all;
  // Passing true starts a full listing, and a single call returning QOVA_OK (not QOVA_MORE_DATA)
  // means the listing came in one piece.
  ASSERT_EQ(QOVAEng::PopulateAccount(handle, all, true).GetQOVAError(), TavroQOVA::QOVA_OK);
  EXPECT_TRUE(all.FullListing);
  bool sawFolder = false;
  for (const QOVAFileObj& item : all) sawFolder = sawFolder || U(item.Name) == "seen";
  EXPECT_TRUE(sawFolder);

  Deliveries deliveries;
  deliveries.refuseName = "b.txt";
  // Built from the base URL with a trailing "/", the signed-in user id and the root "Root", so
  // that the callback reads the same entry the engine writes.
  deliveries.positionKey = TavroQOVA::JournalPositionKey(
      server.BaseUrl() + "/", QOVAAuthentication::GetQOVAConnectionInfo(auth).UserId, "Root");
  ASSERT_EQ(QOVAEng::RegisterLongPoll(handle, &Deliveries::Callback, &deliveries).GetQOVAError(),
            TavroQOVA::QOVA_OK);

  // The dev server creates Root/b.txt for alice as if another client had made the change, so it
  // reaches the test only through the long poll.
  server.Control(
      "POST", "/_dev/change",
      R"({"user":"alice","op":"create","path":"Root/b.txt","content":"from elsewhere"})");
  // Refused once, then delivered again and accepted.
  bool delivered = false;
  // Waits for delivery n, then counts the pages that hold b.txt. For example, if delivery 1 is
  // empty, delivery 2 holds b.txt and is refused, and delivery 3 holds it again, the count reaches
  // 2 at n = 3 and the loop ends.
  for (size_t n = 1; n < 30 && !delivered; ++n) {
    ASSERT_TRUE(deliveries.WaitFor(n)) << "no delivery " << n;
    std::lock_guard<std::mutex> lock(deliveries.mutex);
    int holding = 0;
    for (const auto& page : deliveries.pages)
      holding += std::count(page.begin(), page.end(), "b.txt") > 0;
    delivered = holding >= 2;
  }
  ASSERT_TRUE(delivered);
  // Removing the connection stops further deliveries before the results are read, and clearing
  // `handle` leaves the fixture nothing to remove again.
  QOVAEng::RemoveQOVAConnection(handle);
  handle = TavroQOVA::QOVAHandle();
  TavroQOVA::InstallLongPollClock(previous);

  std::lock_guard<std::mutex> lock(deliveries.mutex);
  // Set to the page count to mean "not found yet", so only the first page holding b.txt is taken.
  // That is the page the callback refused.
  size_t refusedAt = deliveries.pages.size();
  for (size_t i = 0; i < deliveries.pages.size(); ++i) {
    const auto& page = deliveries.pages[i];
    if (std::count(page.begin(), page.end(), "b.txt") && refusedAt == deliveries.pages.size())
      refusedAt = i;
  }
  // The refused page must be followed by another delivery, or the comparisons below would index
  // past the end.
  ASSERT_LT(refusedAt + 1, deliveries.pages.size());
  // The next delivery after the refusal is the same page, and the position
  // stored then is still the one from before the refused page.
  EXPECT_EQ(deliveries.pages[refusedAt + 1], deliveries.pages[refusedAt]);
  // Equal stored positions show that the position was not moved forward by the refused page.
  EXPECT_EQ(deliveries.storedAtDelivery[refusedAt + 1], deliveries.storedAtDelivery[refusedAt]);
}

}  // namespace
