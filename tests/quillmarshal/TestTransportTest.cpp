#include "support/TestTransport.h"

#include "support/Eventually.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quilltest {
namespace {

using quilltransport::kTransportErrorNone;
using quilltransport::kTransportErrorSendFailed;
using quilltransport::kTransportErrorTargetGone;

TEST(TestTransportTest, DecodeMessageRejectsAnyOtherThanOneTrailingZeroUnit) {
  EXPECT_EQ(DecodeMessageUTF8(*EncodeMessageUTF8("{\"a\":\"\xc3\xa9\"}")), "{\"a\":\"\xc3\xa9\"}");
  EXPECT_EQ(DecodeMessageUTF8(ByteVector{0, 0}), "");
  const ByteVector kMalformed[] = {
      {}, {'a', 0, 0}, {'a', 0}, {'a', 0, 0, 0, 0, 0}, {0, 0, 'a', 0, 0, 0}};
  for (const ByteVector& bytes : kMalformed) {
    SCOPED_TRACE(bytes.size());
    EXPECT_THROW(DecodeMessage(bytes), std::invalid_argument);
  }
}

TEST(TestTransportTest, FailSendNumberFailsOnlyThatSendAndRecordsEverySend) {
  auto session = boost::make_shared<TestSession>(3);
  session->FailSendNumber(2, kTransportErrorSendFailed);
  const ByteVector message = *EncodeMessageUTF8("{}");
  EXPECT_EQ(session->Send(message.data(), message.size()), kTransportErrorNone);
  EXPECT_EQ(session->Send(message.data(), message.size()), kTransportErrorSendFailed);
  EXPECT_EQ(session->Send(message.data(), message.size()), kTransportErrorNone);
  EXPECT_EQ(session->SentCount(), 3u);
  EXPECT_EQ(session->SentText(1), "{}");
}

TEST(TestTransportTest, RemovedListenerIsCalledOnlyWhileRemovedListenersAreKept) {
  auto session = boost::make_shared<TestSession>();
  int calls = 0;
  const quillcore::Guid id = session->AddRequestListener(
      [&calls](boost::shared_ptr<quilltransport::Session>, ByteVectorPtr) {
        ++calls;
        return kTransportErrorTargetGone;
      });
  session->Listeners().SetCallRemovedListeners(true);
  session->RemoveListener(id);
  session->RemoveListener(id);
  EXPECT_EQ(session->DeliverMessageUTF8("{}"), kTransportErrorTargetGone);
  EXPECT_EQ(session->Listeners().LiveListeners(ListenerKind::kRequest), 0);
  EXPECT_EQ(session->Listeners().Removals(ListenerKind::kRequest), 1);
  EXPECT_EQ(session->Listeners().UnknownRemovals(), 1);

  session->Listeners().SetCallRemovedListeners(false);
  EXPECT_EQ(session->DeliverMessageUTF8("{}"), kTransportErrorNone);
  EXPECT_EQ(calls, 1);
}

TEST(TestTransportTest, ThreadTaskRunnerSurvivesItsLastReferenceGoingInATask) {
  auto runner = boost::make_shared<ThreadTaskRunner>();
  std::atomic<bool> testReleased(false);
  std::atomic<bool> taskReleased(false);
  runner->Post(
      [holder = runner, &testReleased, &taskReleased]() mutable {
        Eventually([&] { return testReleased.load(); });
        holder.reset();  // destroys the runner on its own thread
        taskReleased = true;
      },
      0);
  runner.reset();
  testReleased = true;
  EXPECT_TRUE(Eventually([&] { return taskReleased.load(); }));
}

}  // namespace
}  // namespace quilltest
