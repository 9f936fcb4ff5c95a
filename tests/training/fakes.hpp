/*
 * Test doubles for the trainer's ports: an IMAP client, a classifier, a pseudonymizer, LLM and
 * embedding providers, and repositories for reputation, signatures, vectors, stored messages and
 * training runs. Tests set public fields before a run (folder contents, scores, verdicts, errors
 * to return, names to refuse) and read other public fields afterwards, which the fakes fill as
 * they are called. Most methods record their input before deciding whether to fail, so failed
 * calls still show up. FakeImap and FakeLLM guard their recording with a mutex so concurrent
 * passes can share them; the other fakes take no lock.
 */
#pragma once
// In-process collaborators of the trainer that record what they are asked
// and answer as the test sets them up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ports/ports.hpp"
#include "support/capture.hpp"
#include "training/training.hpp"

namespace qvtest {

namespace d = quorvane::domain;
using quorvane::base::Context;
using quorvane::base::Error;
using quorvane::base::Result;
using quorvane::base::Status;

// Builds a message with only the subject, envelope sender and decoded body set; every other field
// keeps its default.
inline d::Message Mail(std::string subject, std::string from = "", std::string body = "") {
  d::Message m;
  m.Subject = std::move(subject);
  m.Envelope.MailFrom = std::move(from);
  m.BodyText = std::move(body);
  return m;
}

// Dial marks the client in use and Close clears the mark, so a second Dial without a Close in
// between sets Overlapped.
class FakeImap final : public quorvane::ports::IMAPClient {
 public:
  // Messages per folder name, returned whole by FetchMessages whatever `since` is.
  std::map<std::string, std::vector<d::Message>> Folders;
  std::optional<Error> DialError;
  std::atomic<int> Dials{0}, Closes{0};
  // Each FetchMessages call as (folder, since), in call order, including calls for unknown
  // folders.
  std::vector<std::pair<std::string, uint32_t>> Fetched;
  // Set when two passes used the client at the same time.
  std::atomic<bool> Overlapped{false};
  // Slept before taking the lock, so concurrent fetches overlap in time instead of queueing.
  std::chrono::milliseconds FetchDelay{0};

  Status Close() override {
    ++Closes;
    in_use_ = false;
    return {};
  }
  Status Dial(const Context&) override {
    // A failed dial returns before the in-use mark is taken, so it neither counts in Dials nor can
    // cause an overlap.
    if (DialError) return std::unexpected(*DialError);
    // exchange returns the old value: true means another pass dialled and has not closed yet.
    if (in_use_.exchange(true)) Overlapped = true;
    ++Dials;
    return {};
  }
  Result<std::vector<d::Message>> FetchMessages(const Context&, std::string_view folder, uint32_t since) override {
    std::this_thread::sleep_for(FetchDelay);
    std::lock_guard lk(mu_);
    // Recorded before the lookup, so a fetch of a missing folder is still listed.
    Fetched.emplace_back(std::string(folder), since);
    auto it = Folders.find(std::string(folder));
    // An unknown folder fails the way the server's refusal to examine a folder would read.
    if (it == Folders.end()) return quorvane::base::Fail("imapx: examine \"" + std::string(folder) + "\": NO no such");
    return it->second;
  }
  Result<std::vector<std::string>> ListFolders(const Context&) override { return std::vector<std::string>{}; }

 private:
  std::mutex mu_;
  std::atomic<bool> in_use_{false};
};

// Scores each message by its subject (3.5, uncertain, when not listed).
class FakeClassifier final : public quorvane::ports::Classifier {
 public:
  // Score per subject; a subject in Failing fails even if it also has a total here.
  std::map<std::string, double> Totals;
  std::set<std::string> Failing;
  std::atomic<int> Reloads{0};
  std::optional<Error> ReloadError;
  std::atomic<size_t> RawBytesScored{0};  // raw bytes of every message scored

  Status Reload(const Context&) override {
    ++Reloads;
    // Reloads counts every call, including those that then return ReloadError.
    if (ReloadError) return std::unexpected(*ReloadError);
    return {};
  }
  Result<d::ClassifierScore> Score(const Context&, const d::Message& msg) override {
    // Counted before the failure check, so messages whose scoring fails still add their raw size.
    RawBytesScored += msg.Raw.size();
    if (Failing.count(msg.Subject)) return quorvane::base::Fail("score failed");
    d::ClassifierScore s;
    auto it = Totals.find(msg.Subject);
    s.Total = it == Totals.end() ? 3.5 : it->second;
    return s;
  }
};

// Marks what it redacts so the tests can tell which copy went where.
class FakePrivacy final : public quorvane::ports::Pseudonymizer {
 public:
  std::set<std::string> Failing;
  Result<d::Message> Redact(const Context&, const d::Message& msg) override {
    // Fails when either the subject or the body text equals an entry in Failing.
    if (Failing.count(msg.Subject) || Failing.count(msg.BodyText)) {
      return quorvane::base::Fail("privacy: token lookup failed");
    }
    // Works on a copy: the caller's message keeps its original text. Non-empty subject and body
    // get an "R:" prefix, so "Invoice" comes back as "R:Invoice", while empty fields stay empty.
    d::Message r = msg;
    if (!r.Subject.empty()) r.Subject = "R:" + r.Subject;
    if (!r.BodyText.empty()) r.BodyText = "R:" + r.BodyText;
    // Every non-empty envelope sender is replaced by the same token address.
    if (!r.Envelope.MailFrom.empty()) r.Envelope.MailFrom = "T-1@example";
    // The raw body is dropped, so no unredacted text can travel with the redacted copy.
    r.Raw.clear();
    return r;
  }
};

class FakeLLM final : public quorvane::ports::LLMProvider {
 public:
  // The verdict per redacted subject; unlisted subjects fail.
  std::map<std::string, d::LLMVerdict> Verdicts;
  std::vector<std::string> Seen;  // redacted subjects, in call order
  std::vector<d::Message> Shown;  // the redacted messages, in call order
  std::function<void()> OnCall;   // run at each call, before the answer

  Result<d::LLMVerdict> ClassifyContent(const Context&, const d::Message& msg) override {
    // OnCall runs while this lock is held, so it must not call ClassifyContent again on the same
    // fake.
    std::lock_guard lk(mu_);
    // Both records are made before the lookup, so a subject without a verdict is still listed in
    // Seen and Shown.
    Seen.push_back(msg.Subject);
    Shown.push_back(msg);
    if (OnCall) OnCall();
    auto it = Verdicts.find(msg.Subject);
    if (it == Verdicts.end()) return quorvane::base::Fail("llm/fake: no answer");
    return it->second;
  }
  Result<d::LLMVerdict> ClassifySender(const Context&, const d::SenderID&, const std::vector<d::Message>&) override {
    return quorvane::base::Fail("not used");
  }
  std::string Name() const override { return "fake"; }

 private:
  std::mutex mu_;
};

class FakeEmbedder final : public quorvane::ports::EmbeddingProvider {
 public:
  std::vector<std::string> Texts;
  std::optional<quorvane::base::Error> Error;
  Result<std::vector<std::vector<float>>> Embed(const Context&, const std::vector<std::string>& in) override {
    // The texts are recorded even when Error is set.
    Texts.insert(Texts.end(), in.begin(), in.end());
    if (Error) return std::unexpected(*Error);
    // One fixed vector comes back whatever the number of input texts.
    return std::vector<std::vector<float>>{{0.5f, 0.25f}};
  }
  bool IsExternal() const override { return true; }
  std::string Name() const override { return "fake"; }
};

class FakeReputationRepo final : public quorvane::ports::ReputationRepo {
 public:
  std::vector<d::ReputationEntry> Upserts;
  Status Delete(const Context&, int64_t) override { return {}; }
  Status IncrHit(const Context&, int64_t) override { return {}; }
  // Ignores the filter and returns every entry upserted so far, in upsert order.
  Result<std::vector<d::ReputationEntry>> List(const Context&, const quorvane::ports::ReputationFilter&) override {
    return Upserts;
  }
  Result<std::vector<d::ReputationEntry>> Lookup(const Context&, const d::SenderID&, std::string_view) override {
    return std::vector<d::ReputationEntry>{};
  }
  // Refuses an empty subject value, as the store does.
  Result<d::ReputationEntry> Upsert(const Context&, const d::ReputationEntry& e) override {
    // Checked before recording, so a refused entry never shows in Upserts.
    if (e.SubjectValue.empty()) return quorvane::base::Fail("reputation_entries.subject_value: empty");
    Upserts.push_back(e);
    return e;
  }
  std::set<std::string> Human;  // subject values of operators' entries
  Result<std::optional<d::ReputationEntry>> UpsertUnlessHuman(const Context& ctx,
                                                              const d::ReputationEntry& e) override {
    // An operator's entry wins: the result is an empty optional and nothing is recorded. Otherwise
    // the call goes through Upsert and shares its empty-value refusal.
    if (Human.count(e.SubjectValue)) return std::optional<d::ReputationEntry>();
    auto r = Upsert(ctx, e);
    if (!r) return std::unexpected(r.error());
    return std::optional<d::ReputationEntry>(*r);
  }
};

class FakeSignatureRepo final : public quorvane::ports::SignatureRepo {
 public:
  std::vector<d::Signature> Upserts;
  std::set<std::string> Refused;  // names
  Status Delete(const Context&, int64_t) override { return {}; }
  // List and ListEnabled both return every upserted signature; the fake keeps no enabled flag.
  Result<std::vector<d::Signature>> List(const Context&) override { return Upserts; }
  Result<std::vector<d::Signature>> ListEnabled(const Context&) override { return Upserts; }
  Result<d::Signature> Upsert(const Context&, const d::Signature& s) override {
    if (Refused.count(s.Name)) return quorvane::base::Fail("refused");
    Upserts.push_back(s);
    return s;
  }
  std::set<std::string> Human;  // names of operators' rules
  Result<std::optional<d::Signature>> UpsertUnlessHuman(const Context& ctx, const d::Signature& s) override {
    // Same rule as the reputation fake: names in Human are skipped without error, and other names
    // go through Upsert and can still be refused.
    if (Human.count(s.Name)) return std::optional<d::Signature>();
    auto r = Upsert(ctx, s);
    if (!r) return std::unexpected(r.error());
    return std::optional<d::Signature>(*r);
  }
};

class FakeVectorRepo final : public quorvane::ports::EmbeddingRepo {
 public:
  std::vector<std::pair<std::vector<float>, std::string>> Upserts;
  Result<std::vector<d::EmbeddingHit>> Nearest(const Context&, const std::vector<float>&, int64_t) override {
    return std::vector<d::EmbeddingHit>{};
  }
  Result<int64_t> Upsert(const Context&, const std::vector<float>& v, const d::Enum<d::Label>& label,
                         std::string_view cluster) override {
    // A non-fatal test failure if the caller passes any cluster; the upsert is still recorded.
    EXPECT_EQ(cluster, "");
    Upserts.emplace_back(v, std::string(label.Text()));
    // The id is the entry's 1-based position, so the first upsert returns 1 and the third returns
    // 3.
    return static_cast<int64_t>(Upserts.size());
  }
};

class FakeMessageRepo final : public quorvane::ports::MessageRepo {
 public:
  std::vector<d::StoredMessage> Quarantined;
  std::optional<Error> ListError;
  std::vector<std::pair<std::string, int64_t>> Listings;
  Status Delete(const Context&, int64_t) override { return {}; }
  Result<std::optional<d::StoredMessage>> Get(const Context&, int64_t) override { return std::nullopt; }
  Result<bool> IsReleased(const Context&, int64_t) override { return false; }
  Result<std::vector<d::StoredMessage>> ListQuarantined(const Context&, std::string_view rcpt, int64_t limit) override {
    // The recipient and limit are recorded before the error check, so refused listings are counted
    // too.
    Listings.emplace_back(std::string(rcpt), limit);
    if (ListError) return std::unexpected(*ListError);
    return Quarantined;
  }
  // The training pass trains on the raw text: it never asks for summaries.
  Result<std::vector<d::StoredMessage>> ListQuarantinedSummaries(const Context&, std::string_view, int64_t) override {
    return quorvane::base::Fail("not used");
  }
  Status MarkReleased(const Context&, int64_t) override { return {}; }
  Result<bool> ClaimRelease(const Context&, int64_t, quorvane::base::Time, quorvane::base::Time) override {
    return true;
  }
  Status ReturnRelease(const Context&, int64_t, quorvane::base::Time) override { return {}; }
  Result<int64_t> PurgeExpired(const Context&, quorvane::base::Time) override { return 0; }
  Result<int64_t> Store(const Context&, const d::StoredMessage&) override { return 1; }

  // Stored copies that are not quarantined (labelled by an operator).
  std::vector<d::StoredMessage> Labelled;
  std::optional<Error> ListAfterError;
  int ListAfterCalls = 0;
  std::function<void()> OnListAfter;  // run at each call, before it answers
  // The quarantined messages, then the labelled ones; an id of 0 reads as
  // the position + 1.
  Result<std::vector<d::StoredMessage>> ListAfter(const Context&, int64_t after, int64_t limit) override {
    // The call is counted and OnListAfter run before any error check, so a test can change state
    // between pages.
    ++ListAfterCalls;
    if (OnListAfter) OnListAfter();
    if (ListAfterError) return std::unexpected(*ListAfterError);
    // IDs are filled in on this local copy only; the stored messages keep an id of 0 on every
    // call, so paging sees stable numbers.
    std::vector<d::StoredMessage> all = Quarantined;
    all.insert(all.end(), Labelled.begin(), Labelled.end());
    std::vector<d::StoredMessage> out;
    // Stops once limit messages are collected, so a limit of 0 or less returns nothing. Example:
    // two quarantined and one labelled message, all with id 0, become ids 1, 2, 3; after=1 and
    // limit=5 return ids 2 and 3.
    for (size_t i = 0; i < all.size() && static_cast<int64_t>(out.size()) < limit; ++i) {
      if (all[i].ID == 0) all[i].ID = static_cast<int64_t>(i) + 1;
      if (all[i].ID > after) out.push_back(all[i]);
    }
    return out;
  }
};

class FakeRunRepo final : public quorvane::ports::TrainingRepo {
 public:
  std::vector<std::string> Started;
  std::vector<std::pair<int64_t, d::TrainingStats>> Finished;
  std::optional<Error> StartError, FinishError;
  std::vector<bool> FinishedLive;  // whether each FinishRun got a live context
  Status FinishRun(const Context& ctx, int64_t id, const d::TrainingStats& s) override {
    // The call is recorded even when FinishError is then returned.
    Finished.emplace_back(id, s);
    // Done() reports a cancelled or expired context, so false here means the caller still had a
    // usable context when finishing.
    FinishedLive.push_back(!ctx.Done());
    if (FinishError) return std::unexpected(*FinishError);
    return {};
  }
  Result<std::vector<d::TrainingRun>> ListRuns(const Context&, int64_t) override {
    return std::vector<d::TrainingRun>{};
  }
  Result<int64_t> StartRun(const Context&, std::string_view source) override {
    // A refused start records nothing in Started.
    if (StartError) return std::unexpected(*StartError);
    Started.emplace_back(source);
    // Every run started gets the same id, 7.
    return 7;
  }
};

}  // namespace qvtest
