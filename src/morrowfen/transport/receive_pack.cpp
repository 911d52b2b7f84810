// The push side: the command list, the pack stored as loose objects, validation and compare-and-swap of refs,
// and the status report.
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "morrowfen/transport/pack.h"
#include "morrowfen/transport/parallel.h"
#include "morrowfen/transport/pktline.h"
#include "morrowfen/transport/refname.h"
#include "morrowfen/transport/services.h"
#include "platform/strings.h"

namespace morrowfen::transport {

using repository::ObjectType;
using skarnolith::platform::Errorf;
using skarnolith::platform::Quote;

namespace {

constexpr size_t kMaxReceivedPack = 536870912;
const std::string kZeroOID(40, '0');

Result<std::string> commandOID(const std::string& field) {
  if (field == kZeroOID) return std::string();
  return repository::ParseOID(field);
}

Result<ReceiveCommand> parseReceiveCommand(std::string line, bool first, std::set<std::string>& caps) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (first) {
    if (size_t nul = line.find('\0'); nul != std::string::npos) {
      for (auto& word : skarnolith::platform::Fields(std::string_view(line).substr(nul + 1))) {
        caps.insert(word);
        if (size_t eq = word.find('='); eq != std::string::npos) caps.insert(word.substr(0, eq));
      }
      line.resize(nul);
    }
  }
  auto fields = skarnolith::platform::Fields(line);
  if (fields.size() != 3 || !fields[2].starts_with("refs/")) {
    return std::unexpected(Errorf("invalid receive-pack command {}", Quote(line)));
  }
  ReceiveCommand c;
  auto oldID = commandOID(fields[0]);
  if (!oldID) return std::unexpected(oldID.error());
  auto newID = commandOID(fields[1]);
  if (!newID) return std::unexpected(newID.error());
  c.Old = *oldID;
  c.New = *newID;
  c.Ref = fields[2];
  c.Delete = c.New.empty() && !c.Old.empty();
  c.Create = c.Old.empty() && !c.New.empty();
  return c;
}

Result<std::vector<std::string>> readPushOptions(BufferedReader& in) {
  std::vector<std::string> opts;
  while (true) {
    auto p = ReadPacket(in);
    if (!p) return std::unexpected(p.error());
    if (p->Kind == PacketKind::kFlush) return opts;
    if (p->Kind != PacketKind::kData) return std::unexpected(Error("invalid push-options packet"));
    while (!p->Payload.empty() && p->Payload.back() == '\n') p->Payload.pop_back();
    opts.push_back(std::move(p->Payload));
  }
}

// What the pack brought: each object's type, the ids it refers to (gitlinks excepted) and commits' parents.
struct Received {
  std::unordered_map<std::string, ObjectType> types;
  std::unordered_map<std::string, std::vector<std::string>> links;
  std::unordered_map<std::string, std::vector<std::string>> parents;
  std::mutex mu;
};

Status recordLinks(Received& r, const PackedObject& o) {
  std::vector<std::string> links;
  std::vector<std::string> parents;
  switch (o.Type) {
    case ObjectType::Commit: {
      auto c = repository::ParseCommitData(o.OID, o.Data);
      if (!c) return std::unexpected(c.error().Wrap(fmt::format("commit {}", o.OID)));
      links.push_back(c->Tree);
      links.insert(links.end(), c->Parents.begin(), c->Parents.end());
      parents = c->Parents;
      break;
    }
    case ObjectType::Tree: {
      auto entries = repository::ParseTree(o.Data);
      if (!entries) return std::unexpected(entries.error().Wrap(fmt::format("tree {}", o.OID)));
      for (const auto& e : *entries)
        if (!e.IsGitlink()) links.push_back(e.OID);
      break;
    }
    case ObjectType::Tag: {
      auto target = repository::TagTarget(o.Data);
      if (!target) return std::unexpected(target.error().Wrap(fmt::format("tag {}", o.OID)));
      links.push_back(*target);
      break;
    }
    case ObjectType::Blob:
      break;
  }
  std::lock_guard lock(r.mu);
  r.types[o.OID] = o.Type;
  if (!links.empty()) r.links[o.OID] = std::move(links);
  if (o.Type == ObjectType::Commit) r.parents[o.OID] = std::move(parents);
  return {};
}

Status ingestPack(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store, BufferedReader& in,
                  Received& received) {
  auto pack = in.ReadToEnd(kMaxReceivedPack, Errorf("receive pack exceeds {} bytes", kMaxReceivedPack));
  if (!pack) return std::unexpected(pack.error());
  auto* creator = dynamic_cast<ObjectCreator*>(&store);
  BaseLookup lookup = [&](const std::string& oid) -> Result<std::optional<BaseObject>> {
    auto o = repo.Object(ctx, oid);
    if (!o) {
      if (o.error().Is(store::ErrNotFound)) return std::nullopt;
      return std::unexpected(o.error());
    }
    return BaseObject{o->Type, std::move(o->Data)};
  };
  WorkQueue writes(kStoreParallelism, 2 * kStoreParallelism);
  ObjectSink sink = [&](const PackedObject& o) -> Status {
    if (auto st = ctx.Check(); !st) return st;
    if (auto st = recordLinks(received, o); !st) return st;
    return writes.Submit([&ctx, &store, creator, oid = o.OID, type = o.Type, data = std::string(o.Data)] {
      std::string path = repository::LooseObjectPath(oid);
      std::string file = repository::EncodeLooseObject(type, data);
      return creator ? creator->Create(ctx, path, file) : store.Write(ctx, path, file);
    });
  };
  auto decoded = DecodeReceivedPack(*pack, lookup, sink);
  auto written = writes.Wait();
  if (!decoded) return decoded;
  return written;
}

class Apply {
 public:
  Apply(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store, Received& received)
      : ctx_(ctx), repo_(repo), store_(store), received_(received) {}

  // Failure text per command (empty: applied) and the first error.
  std::vector<std::string> failures;
  std::optional<Error> overall;

  void Run(const std::vector<ReceiveCommand>& cmds, bool atomic) {
    failures.assign(cmds.size(), "");
    auto refs = store_.ListRefs(ctx_);
    if (!refs) {
      for (auto& f : failures) f = refs.error().message();
      overall = refs.error();
      return;
    }
    refs_ = std::move(*refs);
    checkConnectivity(cmds);
    bool any = false;
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (auto err = validate(cmds[i], i)) {
        fail(i, *err);
        any = true;
      }
    }
    if (atomic && any) {
      for (auto& f : failures)
        if (f.empty()) f = "atomic push failed";
      return;
    }
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (!failures[i].empty()) continue;
      const auto& c = cmds[i];
      if (c.Create) {
        if (auto clash = RefNameClash(refs_, c.Ref)) {
          fail(i, Errorf("ref conflicts with existing ref {}", *clash));
          continue;
        }
      }
      if (auto st = store_.CompareAndSwapRef(ctx_, c.Ref, c.Old, c.New); !st) {
        fail(i, st.error());
        continue;
      }
      if (c.New.empty()) {
        refs_.erase(c.Ref);
      } else {
        refs_[c.Ref] = c.New;
      }
    }
  }

 private:
  void fail(size_t i, const Error& e) {
    failures[i] = e.message();
    if (!overall) overall = e;
  }

  // Every id that the received objects behind each command refer to must be received or stored.
  void checkConnectivity(const std::vector<ReceiveCommand>& cmds) {
    missing_err_.assign(cmds.size(), std::nullopt);
    std::vector<std::vector<std::string>> outside(cmds.size());
    std::unordered_set<std::string> ask;
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (cmds[i].New.empty() || !received_.types.count(cmds[i].New)) continue;
      std::vector<std::string> stack{cmds[i].New};
      std::unordered_set<std::string> seen;
      while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(id).second) continue;
        if (!received_.types.count(id)) {
          outside[i].push_back(id);
          ask.insert(id);
          continue;
        }
        if (auto l = received_.links.find(id); l != received_.links.end())
          stack.insert(stack.end(), l->second.begin(), l->second.end());
      }
    }
    for (const auto& id : storedAround()) ask.erase(id);
    std::vector<std::string> ids(ask.begin(), ask.end());
    std::vector<char> present(ids.size(), 0);
    std::vector<std::optional<Error>> errors(ids.size());
    (void)ParallelFor(ids.size(), kStoreParallelism, [&](size_t k) -> Status {
      auto o = repo_.Object(ctx_, ids[k]);
      if (o) {
        present[k] = 1;
      } else if (!o.error().Is(store::ErrNotFound)) {
        errors[k] = o.error();
      }
      return {};
    });
    std::unordered_map<std::string, size_t> index;
    for (size_t k = 0; k < ids.size(); ++k) index[ids[k]] = k;
    for (size_t i = 0; i < cmds.size(); ++i) {
      for (const auto& id : outside[i]) {
        auto at = index.find(id);
        if (at == index.end()) continue;  // known to be stored
        size_t k = at->second;
        if (present[k]) continue;
        missing_err_[i] = errors[k] ? *errors[k] : Errorf("missing object {}", id);
        break;
      }
    }
  }

  // Ids known to be stored without asking for each: the stored parents of received commits and the entries of the
  // stored trees that the received trees replace. A push of one changed file in a wide tree then reads a few
  // trees instead of every unchanged entry.
  std::unordered_set<std::string> storedAround() {
    std::unordered_set<std::string> present, referenced, descended;
    std::vector<std::string> level;
    size_t receivedTrees = 0;
    for (const auto& [id, type] : received_.types) {
      if (type == ObjectType::Tree) ++receivedTrees;
      if (auto l = received_.links.find(id); l != received_.links.end()) referenced.insert(l->second.begin(), l->second.end());
    }
    for (const auto& [id, parents] : received_.parents) {
      for (const auto& p : parents) {
        if (received_.types.count(p) || present.count(p)) continue;
        auto c = repo_.Commit(ctx_, p);
        if (!c) continue;  // left to the check by id
        present.insert(p);
        level.push_back(c->Tree);
      }
    }
    size_t budget = receivedTrees + 16;  // never more stored trees than the push replaced, and a few
    while (!level.empty() && budget > 0) {
      if (level.size() > budget) level.resize(budget);
      budget -= level.size();
      std::vector<std::optional<repository::Object>> trees(level.size());
      (void)ParallelFor(level.size(), kStoreParallelism, [&](size_t k) -> Status {
        if (auto o = repo_.Object(ctx_, level[k]); o && o->Type == ObjectType::Tree) trees[k] = std::move(*o);
        return {};
      });
      std::vector<std::string> next;
      for (const auto& t : trees) {
        if (!t) continue;
        present.insert(t->OID);
        auto entries = repository::ParseTree(t->Data);
        if (!entries) continue;
        for (const auto& e : *entries) {
          if (e.IsGitlink()) continue;
          present.insert(e.OID);
          if (e.Type == ObjectType::Tree && !referenced.count(e.OID) && descended.insert(e.OID).second) {
            next.push_back(e.OID);  // a stored directory that the push changed: its entries may be kept ones
          }
        }
      }
      level.swap(next);
    }
    return present;
  }

  std::optional<Error> validate(const ReceiveCommand& c, size_t i) {
    auto cur = refs_.find(c.Ref);
    if (c.Create) {
      if (cur != refs_.end()) return Error("ref already exists");
      if (!c.Ref.starts_with("refs/heads/") && !c.Ref.starts_with("refs/tags/")) {
        return Error("ref is outside refs/heads/ and refs/tags/");
      }
      if (!ValidRefName(c.Ref)) return Error("invalid ref name");
    } else if (c.Delete) {
      if (cur == refs_.end()) return Error("ref does not exist");
      if (cur->second != c.Old) return Error("stale ref");
      return std::nullopt;
    } else if (c.Old.empty() && c.New.empty()) {
      return std::nullopt;
    } else {
      if (cur == refs_.end()) return Error("ref does not exist");
      if (cur->second != c.Old) return Error("stale ref");
      if (c.Ref.size() > 11 && c.Ref.starts_with("refs/heads/")) {
        auto ff = isAncestor(c.Old, c.New);
        if (!ff) return ff.error();
        if (!*ff) return Error("non-fast-forward update");
      }
    }
    if (i < missing_err_.size() && missing_err_[i]) return *missing_err_[i];
    if (received_.types.count(c.New)) return std::nullopt;
    auto o = repo_.Object(ctx_, c.New);
    if (!o) {
      if (o.error().Is(store::ErrNotFound)) return Errorf("missing object {}", c.New);
      return o.error();
    }
    return std::nullopt;
  }

  Result<bool> isAncestor(const std::string& oldID, const std::string& newID) {
    std::vector<std::string> stack{newID};
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      if (id == oldID) return true;
      if (!visited.insert(id).second) continue;
      if (auto t = received_.types.find(id); t != received_.types.end()) {
        if (t->second != ObjectType::Commit) {
          return std::unexpected(Errorf("object {} is {}, not commit", id, repository::TypeName(t->second)));
        }
        const auto& ps = received_.parents[id];
        stack.insert(stack.end(), ps.begin(), ps.end());
        continue;
      }
      auto c = repo_.Commit(ctx_, id);
      if (!c) return std::unexpected(c.error());
      stack.insert(stack.end(), c->Parents.begin(), c->Parents.end());
    }
    return false;
  }

  const Context& ctx_;
  repository::Repository& repo_;
  store::ReceiveStore& store_;
  Received& received_;
  store::RefMap refs_;
  std::vector<std::optional<Error>> missing_err_;
};

Status writeReceiveReport(Writer& out, const ReceiveRequest& req, const std::optional<Error>& unpackErr,
                          const std::vector<std::string>& failures) {
  StringWriter buf;
  std::string line = unpackErr ? "unpack " + unpackErr->message() + "\n" : "unpack ok\n";
  if (auto st = WritePacket(buf, line); !st) return st;
  for (size_t i = 0; i < req.Commands.size(); ++i) {
    const auto& ref = req.Commands[i].Ref;
    line = failures[i].empty() ? "ok " + ref + "\n" : "ng " + ref + " " + failures[i] + "\n";
    if (auto st = WritePacket(buf, line); !st) return st;
  }
  if (auto st = WriteFlush(buf); !st) return st;
  if (req.Capabilities.count("side-band-64k")) {
    if (auto st = WriteSideband(out, 1, buf.data(), kMaxPacketPayload); !st) return st;
    if (auto st = WriteFlush(out); !st) return st;
  } else if (auto st = out.Write(buf.data()); !st) {
    return st;
  }
  return out.Flush();
}

}  // namespace

Result<ReceiveRequest> ReadReceivePackRequest(BufferedReader& in) {
  ReceiveRequest req;
  while (true) {
    auto p = ReadPacket(in);
    if (!p) return std::unexpected(p.error());
    if (p->Kind == PacketKind::kData) {
      auto c = parseReceiveCommand(std::move(p->Payload), req.Commands.empty(), req.Capabilities);
      if (!c) return std::unexpected(c.error());
      req.Commands.push_back(std::move(*c));
    } else if (p->Kind == PacketKind::kFlush) {
      if (req.Capabilities.count("push-options")) {
        auto opts = readPushOptions(in);
        if (!opts) return std::unexpected(opts.error());
        req.PushOptions = std::move(*opts);
      }
      return req;
    }
  }
}

Status ServeReceivePack(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                        BufferedReader& in, Writer& out) {
  auto req = ReadReceivePackRequest(in);
  if (!req) return std::unexpected(req.error());
  if (req->Commands.empty()) return {};
  bool report = req->Capabilities.count("report-status") || req->Capabilities.count("report-status-v2");
  Received received;
  bool needPack = false;
  for (const auto& c : req->Commands) needPack = needPack || (!c.Delete && !c.New.empty());
  if (needPack) {
    if (auto st = ingestPack(ctx, repo, store, in, received); !st) {
      if (report) {
        std::vector<std::string> failures(req->Commands.size(), "unpacker error");
        (void)writeReceiveReport(out, *req, st.error(), failures);
      }
      return st;
    }
  }
  Apply apply(ctx, repo, store, received);
  apply.Run(req->Commands, req->Capabilities.count("atomic") > 0);
  if (report) {
    auto st = writeReceiveReport(out, *req, std::nullopt, apply.failures);
    if (apply.overall) return std::unexpected(*apply.overall);
    return st;
  }
  if (apply.overall) return std::unexpected(*apply.overall);
  return {};
}

}  // namespace morrowfen::transport
