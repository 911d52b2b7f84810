// The push side: the command list, the pack spooled to disk and checked, validation of the commands, the pack
// stored whole with its index (only when a command is to be applied), compare-and-swap of refs, and the status
// report.
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "morrowfen/transport/pack.h"
#include "morrowfen/transport/pack_file.h"
#include "morrowfen/transport/progress.h"
#include "morrowfen/transport/repack.h"
#include "morrowfen/store/parallel.h"
#include "morrowfen/transport/pktline.h"
#include "morrowfen/transport/refname.h"
#include "morrowfen/transport/services.h"
#include "platform/strings.h"

namespace morrowfen::transport {

using repository::ObjectId;
using repository::ObjectType;
using skarnolith::platform::Errorf;
using skarnolith::platform::Quote;

namespace {

constexpr size_t kMaxReceivedPack = 536870912;
const std::string kZeroOID(40, '0');

Result<std::string> commandOID(const std::string& field) {
  if (field == kZeroOID) return std::string();
  auto id = repository::ParseOID(field);
  if (!id) return std::unexpected(id.error());
  return id->Hex();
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
  // The pack as received, its objects' entries, and the outside bases a thin pack's deltas rest on.
  std::unique_ptr<PackFile> pack;
  std::vector<IndexEntry> entries;
  std::vector<ObjectId> bases;
};

Status recordLinks(Received& r, const PackedObject& o) {
  std::vector<std::string> links;
  std::vector<std::string> parents;
  switch (o.Type) {
    case ObjectType::Commit: {
      auto c = repository::ParseCommitData(o.OID, o.Data);
      if (!c) return std::unexpected(c.error().Wrap(fmt::format("commit {}", o.OID)));
      links.push_back(c->Tree.Hex());
      for (const auto& p : c->Parents) parents.push_back(p.Hex());
      links.insert(links.end(), parents.begin(), parents.end());
      break;
    }
    case ObjectType::Tree: {
      auto entries = repository::ParseTree(o.Data);
      if (!entries) return std::unexpected(entries.error().Wrap(fmt::format("tree {}", o.OID)));
      for (const auto& e : *entries)
        if (!e.IsGitlink()) links.push_back(e.OID.Hex());
      break;
    }
    case ObjectType::Tag: {
      auto target = repository::TagTarget(o.Data);
      if (!target) return std::unexpected(target.error().Wrap(fmt::format("tag {}", o.OID)));
      links.push_back(target->Hex());
      break;
    }
    case ObjectType::Blob:
      break;
  }
  const std::string id = o.OID.Hex();
  std::lock_guard lock(r.mu);
  r.types[id] = o.Type;
  if (!links.empty()) r.links[id] = std::move(links);
  if (o.Type == ObjectType::Commit) r.parents[id] = std::move(parents);
  return {};
}

Status ingestPack(const Context& ctx, repository::Repository& repo, BufferedReader& in, Received& received,
                  Writer* progress) {
  auto file = PackFile::Create();
  if (!file) return std::unexpected(file.error());
  received.pack = std::move(*file);
  if (auto st = received.pack->Spool(in, kMaxReceivedPack, Errorf("receive pack exceeds {} bytes", kMaxReceivedPack));
      !st) {
    return st;
  }
  auto pack = received.pack->View();
  if (!pack) return std::unexpected(pack.error());
  BaseLookup lookup = [&](const ObjectId& oid) -> Result<std::optional<BaseObject>> {
    auto o = repo.Object(ctx, oid);
    if (!o) {
      if (o.error().Is(store::ErrNotFound)) return std::nullopt;
      return std::unexpected(o.error());
    }
    received.bases.push_back(oid);
    return BaseObject{o->Type, std::move(o->Data)};
  };
  uint64_t total = pack->size() >= 12 ? (uint64_t{static_cast<uint8_t>((*pack)[8])} << 24 |
                                         uint64_t{static_cast<uint8_t>((*pack)[9])} << 16 |
                                         uint64_t{static_cast<uint8_t>((*pack)[10])} << 8 |
                                         uint64_t{static_cast<uint8_t>((*pack)[11])})
                                      : 0;
  Progress checking(progress, "Checking objects", total);
  ObjectSink sink = [&](const PackedObject& o) -> Status {
    if (auto st = ctx.Check(); !st) return st;
    if (auto st = recordLinks(received, o); !st) return st;
    received.entries.push_back({o.OID, o.Offset, 0});
    checking.Update(received.entries.size());
    return {};
  };
  if (auto st = DecodeReceivedPack(*pack, lookup, sink); !st) return st;
  checking.Done();
  return {};
}

// Makes the received pack stand alone and stores it with its index. A pack of no objects stores nothing.
Status storePack(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store, Received& received,
                 Writer* progress, std::optional<PackFile::Finished>& stored) {
  if (!received.pack || received.entries.empty()) return {};
  std::unordered_set<ObjectId, repository::ObjectIdHash> inPack;
  for (const auto& e : received.entries) inPack.insert(e.Id);
  std::vector<ObjectId> wanted;
  for (const auto& id : received.bases) {
    if (inPack.insert(id).second) wanted.push_back(id);
  }
  std::vector<PackFile::Base> bases(wanted.size());
  auto read = store::ParallelFor(wanted.size(), store::kStoreParallelism, [&](size_t i) -> Status {
    auto o = repo.Object(ctx, wanted[i]);
    if (!o) return std::unexpected(o.error());
    bases[i] = {wanted[i], o->Type, std::move(o->Data)};
    return {};
  });
  if (!read) return read;
  auto finished = received.pack->Finish(std::move(received.entries), bases);
  if (!finished) return std::unexpected(finished.error());
  if (progress) (void)WriteProgressText(*progress, fmt::format("Storing pack: {} objects\n", inPack.size()));
  if (auto st = received.pack->Store(ctx, store, *finished); !st) return st;
  stored = std::move(*finished);
  return {};
}

class Apply {
 public:
  Apply(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store, Received& received)
      : ctx_(ctx), repo_(repo), store_(store), received_(received) {}

  // Failure text per command (empty: applied) and the first error.
  std::vector<std::string> failures;
  std::optional<Error> overall;

  // beforeWrite runs once, after validation and before the first ref moves, when a command is to be applied; its
  // failure fails every such command.
  void Run(const std::vector<ReceiveCommand>& cmds, bool atomic, const std::function<Status()>& beforeWrite) {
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
    if (std::find(failures.begin(), failures.end(), "") != failures.end() && beforeWrite) {
      if (auto st = beforeWrite(); !st) {
        for (size_t i = 0; i < cmds.size(); ++i)
          if (failures[i].empty()) fail(i, st.error());
        return;
      }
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
    (void)store::ParallelFor(ids.size(), store::kStoreParallelism, [&](size_t k) -> Status {
      auto id = ObjectId::Parse(ids[k]);
      if (!id) {
        errors[k] = id.error();
        return {};
      }
      auto o = repo_.Object(ctx_, *id);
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
        auto pid = ObjectId::Parse(p);
        auto c = pid ? repo_.Commit(ctx_, *pid) : Result<repository::Commit>(std::unexpected(pid.error()));
        if (!c) continue;  // left to the check by id
        present.insert(p);
        level.push_back(c->Tree.Hex());
      }
    }
    size_t budget = receivedTrees + 16;  // never more stored trees than the push replaced, and a few
    while (!level.empty() && budget > 0) {
      if (level.size() > budget) level.resize(budget);
      budget -= level.size();
      std::vector<std::optional<repository::Object>> trees(level.size());
      (void)store::ParallelFor(level.size(), store::kStoreParallelism, [&](size_t k) -> Status {
        auto id = ObjectId::Parse(level[k]);
        if (!id) return {};
        if (auto o = repo_.Object(ctx_, *id); o && o->Type == ObjectType::Tree) trees[k] = std::move(*o);
        return {};
      });
      std::vector<std::string> next;
      for (const auto& t : trees) {
        if (!t) continue;
        present.insert(t->OID.Hex());
        auto entries = repository::ParseTree(t->Data);
        if (!entries) continue;
        for (const auto& e : *entries) {
          if (e.IsGitlink()) continue;
          std::string hex = e.OID.Hex();
          present.insert(hex);
          if (e.Type == ObjectType::Tree && !referenced.count(hex) && descended.insert(hex).second) {
            next.push_back(hex);  // a stored directory that the push changed: its entries may be kept ones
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
    auto newID = ObjectId::Parse(c.New);
    if (!newID) return newID.error();
    auto o = repo_.Object(ctx_, *newID);
    if (!o) {
      if (o.error().Is(store::ErrNotFound)) return Errorf("missing object {}", c.New);
      return o.error();
    }
    return std::nullopt;
  }

  // Breadth first from newID, each generation's stored commits read together.
  Result<bool> isAncestor(const std::string& oldID, const std::string& newID) {
    std::vector<std::string> level{newID};
    std::unordered_set<std::string> visited{newID};
    while (!level.empty()) {
      std::vector<std::string> next, stored;
      auto enqueue = [&](const std::string& p) {
        if (visited.insert(p).second) next.push_back(p);
      };
      for (const auto& id : level) {
        if (id == oldID) return true;
        auto t = received_.types.find(id);
        if (t == received_.types.end()) {
          stored.push_back(id);
          continue;
        }
        if (t->second != ObjectType::Commit) {
          return std::unexpected(Errorf("object {} is {}, not commit", id, repository::TypeName(t->second)));
        }
        for (const auto& p : received_.parents[id]) enqueue(p);
      }
      std::vector<std::vector<ObjectId>> parents(stored.size());
      auto st = store::ParallelFor(stored.size(), store::kStoreParallelism, [&](size_t k) -> Status {
        auto cid = ObjectId::Parse(stored[k]);
        if (!cid) return std::unexpected(cid.error());
        auto c = repo_.Commit(ctx_, *cid);
        if (!c) return std::unexpected(c.error());
        parents[k] = std::move(c->Parents);
        return {};
      });
      if (!st) return std::unexpected(st.error());
      for (const auto& ps : parents)
        for (const auto& p : ps) enqueue(p.Hex());
      level.swap(next);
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
  // Progress goes on side-band channel 2, which only a client that asked for side-band reads.
  Writer* progress = req->Capabilities.count("side-band-64k") && !req->Capabilities.count("quiet") ? &out : nullptr;
  Received received;
  bool needPack = false;
  for (const auto& c : req->Commands) needPack = needPack || (!c.Delete && !c.New.empty());
  if (needPack) {
    if (auto st = ingestPack(ctx, repo, in, received, progress); !st) {
      if (report) {
        std::vector<std::string> failures(req->Commands.size(), "unpacker error");
        (void)writeReceiveReport(out, *req, st.error(), failures);
      }
      return st;
    }
  }
  Apply apply(ctx, repo, store, received);
  std::optional<PackFile::Finished> stored;
  apply.Run(req->Commands, req->Capabilities.count("atomic") > 0,
            [&] { return storePack(ctx, repo, store, received, progress, stored); });
  if (stored && std::all_of(apply.failures.begin(), apply.failures.end(), [](const auto& f) { return !f.empty(); })) {
    // Every ref update lost (to a racing push): nothing refers to the pack. Index first, so no reader finds an
    // index without its pack.
    (void)store.Delete(ctx, "objects/pack/" + stored->Name + ".idx");
    (void)store.Delete(ctx, "objects/pack/" + stored->Name + ".pack");
  }
  Status st;
  if (report) st = writeReceiveReport(out, *req, std::nullopt, apply.failures);
  // Packs pile up one per push: past a few dozen the repository is repacked, once the client has its report.
  if (stored && repo.ReloadPacks(ctx)) {
    if (auto n = repo.PackCount(ctx); n && *n > kAutoRepackPacks) (void)Repack(ctx, repo, store);
  }
  if (apply.overall) return std::unexpected(*apply.overall);
  return st;
}

}  // namespace morrowfen::transport
