// list add / remove / show: operator maintenance of the reputation lists.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "cmd/config_loader.hpp"
#include "cmd/registry.hpp"
#include "cmd/wiring/command_output.hpp"
#include "cmd/wiring/wiring.hpp"
#include "domain/normalize.hpp"
#include "reputation/reputation.hpp"

namespace quorvane::cmd {

namespace {

// Targets of the add options; Confidence defaults to full certainty, 1.0.
struct AddOptions {
  std::string Type, Subject, Verdict, Scope, ScopeValue, Evidence;
  double Confidence = 1.0;
};

// Loads the config, opens the store, checks every option, builds a human-sourced entry, normalizes
// it and stores it through the reputation service, then prints the stored entry as JSON.
base::Status RunListAdd(const Globals& g, cli::Command& cmd, const AddOptions& o) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());

  auto opened = OpenStore("list add", loaded->Cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  // Everything is checked before anything is written; the entry is stored
  // in the form the mail path matches.
  auto type = ParseSubjectType(o.Type);
  // A subject of only spaces is refused, but the value stored is the untrimmed option;
  // normalization runs later.
  if (!type || base::TrimSpace(o.Subject).empty())
    return base::Fail("list add: --type (address|domain|ip|signature) and --subject are required");
  auto verdict = ParseVerdict(o.Verdict);
  if (!verdict) return base::Fail("list add: invalid --verdict (allow|deny|watch)");
  // Scope and its value are parsed together, e.g. "global" with an empty value or "recipient" with
  // an address.
  auto scope = ParseScope(o.Scope, o.ScopeValue);
  if (!scope) return base::Fail("list add: invalid --scope/--scope-value");
  // isfinite comes first because a NaN fails both range comparisons and would otherwise pass.
  if (!std::isfinite(o.Confidence) || o.Confidence < 0 || o.Confidence > 1)
    return base::Fail("list add: --confidence must be a number from 0.0 to 1.0");

  // One reading of the clock serves both timestamps, so a new entry has equal created and updated
  // times.
  const base::Time now = base::Time::Now();
  domain::ReputationEntry e;
  e.SubjectType = *type;
  e.SubjectValue = o.Subject;
  e.Verdict = *verdict;
  e.Scope = *scope;
  e.Confidence = o.Confidence;
  e.Source = domain::Source::Human;
  e.Evidence = o.Evidence;
  e.CreatedAt = now;
  e.UpdatedAt = now;
  e = domain::NormalizeEntry(std::move(e));

  // The entry goes through the reputation service rather than straight to the store table; what it
  // returns, including the entry's id, is what gets logged and printed.
  auto rep = reputation::New(st->Reputation());
  auto stored = rep->Set(base::Context::Background(), e);
  if (!stored) return base::FailWrap(stored.error(), "list add");
  loaded->Log->Infof("list add: entry {} ({} {} -> {}, scope={})", stored->ID, domain::ToText(stored->SubjectType),
                     stored->SubjectValue, domain::ToText(stored->Verdict), domain::ToText(stored->Scope.Kind));
  return PrintJson(cmd.Out(), *stored);
}

// The id is checked only after the config is loaded and the store opened, so configuration errors
// are reported first.
base::Status RunListRemove(const Globals& g, cli::Command& cmd, int64_t id) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  auto opened = OpenStore("list remove", loaded->Cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  // The option's default 0 means not given; negative ids are refused as well.
  if (id <= 0) return base::Fail("list remove: --id is required");
  if (auto done = st->Reputation()->Delete(base::Context::Background(), id); !done)
    return base::FailWrap(done.error(), "list remove");
  cmd.Out() << "removed entry " << id << '\n';
  return {};
}

// Empty Type or Verdict means no filter; Limit defaults to 100.
struct ShowOptions {
  std::string Type, Verdict;
  int64_t Limit = 100;
};

base::Status RunListShow(const Globals& g, cli::Command& cmd, const ShowOptions& o) {
  auto loaded = LoadConfig(g.ConfigPath);
  if (!loaded) return base::Fail(loaded.error());
  auto opened = OpenStore("list show", loaded->Cfg);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  ports::ReputationFilter f;
  // The limit is passed to the store as given, with no range check here.
  f.Limit = o.Limit;
  // A word that does not parse filters nothing.
  if (!o.Type.empty())
    if (auto t = ParseSubjectType(o.Type)) f.SubjectType = *t;
  if (!o.Verdict.empty())
    if (auto v = ParseVerdict(o.Verdict)) f.Verdict = *v;
  auto entries = st->Reputation()->List(base::Context::Background(), f);
  if (!entries) return base::FailWrap(entries.error(), "list show");
  PrintReputation(cmd.Out(), std::move(*entries));
  return {};
}

// The list command has no Run of its own, so invoking it alone prints its help. Each sub-command's
// options are held in a shared object kept alive by its Run closure.
std::unique_ptr<cli::Command> NewListCmd(Globals& g) {
  auto list = std::make_unique<cli::Command>("list", "Manage reputation list entries");

  auto add = std::make_unique<cli::Command>("add", "Add (or update) a reputation list entry");
  auto ao = std::make_shared<AddOptions>();
  add->AddFlag(&ao->Type, "type", "address", "subject type: address|domain|ip|signature");
  add->AddFlag(&ao->Subject, "subject", "", "subject value (the address/domain/ip)");
  add->AddFlag(&ao->Verdict, "verdict", "deny", "verdict: allow|deny|watch");
  add->AddFlag(&ao->Scope, "scope", "global", "scope: global|recipient_domain|recipient");
  add->AddFlag(&ao->ScopeValue, "scope-value", "", "scope value (domain or address; empty for global)");
  add->AddFlag(&ao->Confidence, "confidence", 1.0, "confidence 0.0-1.0");
  add->AddFlag(&ao->Evidence, "evidence", "", "human-readable reason");
  add->Run = [&g, ao](cli::Command& c, const std::vector<std::string>&) { return RunListAdd(g, c, *ao); };
  list->Add(std::move(add));

  auto remove = std::make_unique<cli::Command>("remove", "Remove a reputation list entry by id");
  // The single id option of remove gets its own shared integer for the same lifetime reason.
  auto id = std::make_shared<int64_t>(0);
  remove->AddFlag(id.get(), "id", 0, "entry id to remove");
  remove->Run = [&g, id](cli::Command& c, const std::vector<std::string>&) { return RunListRemove(g, c, *id); };
  list->Add(std::move(remove));

  auto show = std::make_unique<cli::Command>("show", "Show reputation list entries");
  auto so = std::make_shared<ShowOptions>();
  show->AddFlag(&so->Type, "type", "", "filter by subject type");
  show->AddFlag(&so->Verdict, "verdict", "", "filter by verdict");
  // A 64-bit option shown as "int" in help.
  show->AddIntFlag(&so->Limit, "limit", 100, "max entries");
  show->Run = [&g, so](cli::Command& c, const std::vector<std::string>&) { return RunListShow(g, c, *so); };
  list->Add(std::move(show));
  return list;
}

}  // namespace

QV_REGISTER_COMMAND(order::list, NewListCmd)

}  // namespace quorvane::cmd
