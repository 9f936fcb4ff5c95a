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
#include "cmd/wiring/output.hpp"
#include "cmd/wiring/wiring.hpp"
#include "domain/normalize.hpp"
#include "reputation/reputation.hpp"

namespace quorvane::cmd {

namespace {

struct AddOptions {
  std::string type, subject, verdict, scope, scope_value, evidence;
  double confidence = 1.0;
};

base::Status runListAdd(const Globals& g, cli::Command& cmd, const AddOptions& o) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());

  auto opened = openStore("list add", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  // Everything is checked before anything is written; the entry is stored
  // in the form the mail path matches.
  auto type = parseSubjectType(o.type);
  if (!type || base::TrimSpace(o.subject).empty())
    return base::fail("list add: --type (address|domain|ip|signature) and --subject are required");
  auto verdict = parseVerdict(o.verdict);
  if (!verdict) return base::fail("list add: invalid --verdict (allow|deny|watch)");
  auto scope = parseScope(o.scope, o.scope_value);
  if (!scope) return base::fail("list add: invalid --scope/--scope-value");
  if (!std::isfinite(o.confidence) || o.confidence < 0 || o.confidence > 1)
    return base::fail("list add: --confidence must be a number from 0.0 to 1.0");

  const base::Time now = base::Time::now();
  domain::ReputationEntry e;
  e.SubjectType = *type;
  e.SubjectValue = o.subject;
  e.Verdict = *verdict;
  e.Scope = *scope;
  e.Confidence = o.confidence;
  e.Source = std::string(domain::source::Human);
  e.Evidence = o.evidence;
  e.CreatedAt = now;
  e.UpdatedAt = now;
  e = domain::NormalizeEntry(std::move(e));

  auto rep = reputation::New(st->Reputation());
  auto stored = rep->Set(base::Context::background(), e);
  if (!stored) return base::fail_wrap(stored.error(), "list add");
  loaded->log->Infof("list add: entry {} ({} {} -> {}, scope={})", stored->ID, stored->SubjectType,
                     stored->SubjectValue, stored->Verdict, stored->Scope.Kind);
  return printJSON(cmd.out(), *stored);
}

base::Status runListRemove(const Globals& g, cli::Command& cmd, int64_t id) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  auto opened = openStore("list remove", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  if (id <= 0) return base::fail("list remove: --id is required");
  if (auto done = st->Reputation()->Delete(base::Context::background(), id); !done)
    return base::fail_wrap(done.error(), "list remove");
  cmd.out() << "removed entry " << id << '\n';
  return {};
}

struct ShowOptions {
  std::string type, verdict;
  int64_t limit = 100;
};

base::Status runListShow(const Globals& g, cli::Command& cmd, const ShowOptions& o) {
  auto loaded = load_config(g.config_path);
  if (!loaded) return base::fail(loaded.error());
  auto opened = openStore("list show", loaded->cfg);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  StoreCloser close_store(st);

  ports::ReputationFilter f;
  f.Limit = o.limit;
  // A word that does not parse filters nothing.
  if (!o.type.empty())
    if (auto t = parseSubjectType(o.type)) f.SubjectType = *t;
  if (!o.verdict.empty())
    if (auto v = parseVerdict(o.verdict)) f.Verdict = *v;
  auto entries = st->Reputation()->List(base::Context::background(), f);
  if (!entries) return base::fail_wrap(entries.error(), "list show");
  printReputation(cmd.out(), std::move(*entries));
  return {};
}

std::unique_ptr<cli::Command> newListCmd(Globals& g) {
  auto list = std::make_unique<cli::Command>("list", "Manage reputation list entries");

  auto add = std::make_unique<cli::Command>("add", "Add (or update) a reputation list entry");
  auto ao = std::make_shared<AddOptions>();
  add->add_flag(&ao->type, "type", "address", "subject type: address|domain|ip|signature");
  add->add_flag(&ao->subject, "subject", "", "subject value (the address/domain/ip)");
  add->add_flag(&ao->verdict, "verdict", "deny", "verdict: allow|deny|watch");
  add->add_flag(&ao->scope, "scope", "global", "scope: global|recipient_domain|recipient");
  add->add_flag(&ao->scope_value, "scope-value", "", "scope value (domain or address; empty for global)");
  add->add_flag(&ao->confidence, "confidence", 1.0, "confidence 0.0-1.0");
  add->add_flag(&ao->evidence, "evidence", "", "human-readable reason");
  add->run = [&g, ao](cli::Command& c, const std::vector<std::string>&) { return runListAdd(g, c, *ao); };
  list->add(std::move(add));

  auto remove = std::make_unique<cli::Command>("remove", "Remove a reputation list entry by id");
  auto id = std::make_shared<int64_t>(0);
  remove->add_flag(id.get(), "id", 0, "entry id to remove");
  remove->run = [&g, id](cli::Command& c, const std::vector<std::string>&) { return runListRemove(g, c, *id); };
  list->add(std::move(remove));

  auto show = std::make_unique<cli::Command>("show", "Show reputation list entries");
  auto so = std::make_shared<ShowOptions>();
  show->add_flag(&so->type, "type", "", "filter by subject type");
  show->add_flag(&so->verdict, "verdict", "", "filter by verdict");
  show->AddIntFlag(&so->limit, "limit", 100, "max entries");
  show->run = [&g, so](cli::Command& c, const std::vector<std::string>&) { return runListShow(g, c, *so); };
  list->add(std::move(show));
  return list;
}

}  // namespace

QV_REGISTER_COMMAND(order::list, newListCmd)

}  // namespace quorvane::cmd
