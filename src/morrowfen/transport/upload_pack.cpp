// The fetch side: wants and haves with NAK-only negotiation, the objects the client lacks, and the pack streamed
// as it is built.
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "morrowfen/transport/pack.h"
#include "morrowfen/transport/parallel.h"
#include "morrowfen/transport/pktline.h"
#include "morrowfen/transport/services.h"
#include "platform/strings.h"

namespace morrowfen::transport {

using repository::ObjectType;
using skarnolith::platform::Errorf;

namespace {

// Objects read per batch while the pack is written.
constexpr size_t kPackBatch = 64;

Status writeNAK(Writer& out) {
  if (auto st = WriteString(out, "NAK\n"); !st) return st;
  return out.Flush();
}

// Pack bytes on side-band channel 1 in packets of the negotiated size.
class SidebandWriter : public Writer {
 public:
  SidebandWriter(Writer& out, size_t packetSize) : out_(out), packet_size_(packetSize) {}
  Status Write(std::string_view data) override {
    buf_.append(data);
    size_t chunk = packet_size_ - 1;
    if (buf_.size() < chunk) return {};
    size_t whole = buf_.size() - buf_.size() % chunk;
    if (auto st = WriteSideband(out_, 1, std::string_view(buf_).substr(0, whole), packet_size_); !st) return st;
    buf_.erase(0, whole);
    return {};
  }
  Status Flush() override {
    if (auto st = WriteSideband(out_, 1, buf_, packet_size_); !st) return st;
    buf_.clear();
    return out_.Flush();
  }

 private:
  Writer& out_;
  size_t packet_size_;
  std::string buf_;
};

// The history walk: commits newest first from the wants and the haves together, the haves' side marked
// uninteresting, until only uninteresting commits remain to be walked.
class Walk {
 public:
  Walk(const Context& ctx, repository::Repository& repo) : ctx_(ctx), repo_(repo) {}

  std::vector<std::string> commits;             // to send, in walk order
  std::unordered_set<std::string> uninteresting;  // objects the client holds (commits, and boundary trees' contents)
  std::vector<std::string> boundary;            // uninteresting parents of sent commits

  Status Add(const std::string& oid, bool isHave) {
    auto st = push(oid, isHave);
    return st;
  }

  Status Run() {
    while (interesting_queued_ > 0) {
      auto [when, seq, oid] = queue_.top();
      queue_.pop();
      Node& n = nodes_.at(oid);
      n.queued = false;
      n.popped = true;
      if (!n.uninteresting) --interesting_queued_;
      for (const auto& p : n.commit.Parents) {
        if (auto st = push(p, n.uninteresting); !st) return st;
      }
    }
    for (const auto& oid : order_) {
      const Node& n = nodes_.at(oid);
      if (n.uninteresting) {
        uninteresting.insert(oid);
        continue;
      }
      if (!n.popped) continue;
      commits.push_back(oid);
      for (const auto& p : n.commit.Parents) {
        auto it = nodes_.find(p);
        if (it != nodes_.end() && it->second.uninteresting) boundary.push_back(p);
      }
    }
    return {};
  }

  const repository::Commit& CommitOf(const std::string& oid) const { return nodes_.at(oid).commit; }

 private:
  struct Node {
    repository::Commit commit;
    bool uninteresting = false;
    bool queued = false;
    bool popped = false;
  };

  Status push(const std::string& oid, bool u) {
    if (auto it = nodes_.find(oid); it != nodes_.end()) {
      if (u && !it->second.uninteresting) mark(oid);
      return {};
    }
    auto c = repo_.Commit(ctx_, oid);
    if (!c) return std::unexpected(c.error());
    Node& n = nodes_[oid];
    n.commit = std::move(*c);
    n.uninteresting = u;
    n.queued = true;
    if (!u) ++interesting_queued_;
    order_.push_back(oid);
    queue_.emplace(n.commit.Committer.When, -static_cast<int64_t>(seq_++), oid);
    return {};
  }

  // Marks a commit and every walked ancestor uninteresting.
  void mark(const std::string& start) {
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
      auto it = nodes_.find(stack.back());
      stack.pop_back();
      if (it == nodes_.end() || it->second.uninteresting) continue;
      it->second.uninteresting = true;
      if (it->second.queued) --interesting_queued_;
      if (it->second.popped) stack.insert(stack.end(), it->second.commit.Parents.begin(), it->second.commit.Parents.end());
    }
  }

  const Context& ctx_;
  repository::Repository& repo_;
  std::unordered_map<std::string, Node> nodes_;
  std::vector<std::string> order_;
  std::priority_queue<std::tuple<int64_t, int64_t, std::string>> queue_;
  int64_t seq_ = 0;
  size_t interesting_queued_ = 0;
};

// Reads the objects in parallel.
Result<std::vector<repository::Object>> readAll(const Context& ctx, repository::Repository& repo,
                                                const std::vector<std::string>& ids) {
  std::vector<repository::Object> out(ids.size());
  auto st = ParallelFor(ids.size(), kStoreParallelism, [&](size_t i) -> Status {
    auto o = repo.Object(ctx, ids[i]);
    if (!o) return std::unexpected(o.error());
    out[i] = std::move(*o);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Walks trees level by level (each level read in parallel), skipping ids in `skip` and gitlinks. Every tree and
// blob met goes to `found` (trees also to `trees`, blobs to `blobs`).
Status walkTrees(const Context& ctx, repository::Repository& repo, std::vector<std::string> level,
                 const std::unordered_set<std::string>& skip, std::unordered_set<std::string>& found,
                 std::vector<std::string>* trees, std::vector<std::string>* blobs) {
  std::vector<std::string> next;
  auto keep = [&](const std::string& id) { return !skip.count(id) && found.insert(id).second; };
  std::vector<std::string> start;
  for (auto& id : level)
    if (keep(id)) start.push_back(id);
  level.swap(start);
  while (!level.empty()) {
    auto objs = readAll(ctx, repo, level);
    if (!objs) return std::unexpected(objs.error());
    next.clear();
    for (const auto& o : *objs) {
      if (o.Type != ObjectType::Tree) return std::unexpected(Errorf("object {} is {}, not tree", o.OID, repository::TypeName(o.Type)));
      if (trees) trees->push_back(o.OID);
      auto entries = repository::ParseTree(o.Data);
      if (!entries) return std::unexpected(entries.error());
      for (const auto& e : *entries) {
        if (e.IsGitlink() || !keep(e.OID)) continue;
        if (e.Type == ObjectType::Tree) {
          next.push_back(e.OID);
        } else if (blobs) {
          blobs->push_back(e.OID);
        }
      }
    }
    level.swap(next);
  }
  return {};
}

}  // namespace

Result<UploadRequest> ReadUploadPackRequest(BufferedReader& in, Writer& out) {
  UploadRequest req;
  while (true) {
    auto p = ReadPacket(in);
    if (!p) {
      if ((p.error().Is(kEOF) || p.error().Is(kUnexpectedEOF)) && !req.Wants.empty()) return req;
      return std::unexpected(p.error());
    }
    if (p->Kind != PacketKind::kData) {
      if (!req.Wants.empty()) {
        if (auto st = writeNAK(out); !st) return std::unexpected(st.error());
        req.NakSent = true;
      }
      continue;
    }
    auto words = skarnolith::platform::Fields(p->Payload);
    if (words.empty()) continue;
    if (words[0] == "done") {
      req.Done = true;
      return req;
    }
    if (words[0] == "have" && words.size() == 2) {
      if (auto id = repository::ParseOID(words[1])) req.Haves.push_back(*id);
    } else if (words[0] == "want" && words.size() >= 2) {
      auto id = repository::ParseOID(words[1]);
      if (!id) continue;
      req.Wants.push_back(*id);
      for (size_t i = 2; i < words.size(); ++i) {
        if (words[i] == "side-band") req.SideBand = true;
        if (words[i] == "side-band-64k") req.SideBand64k = true;
        if (words[i] == "include-tag") req.IncludeTag = true;
      }
    }
  }
}

Result<std::vector<std::string>> ObjectsToSend(const Context& ctx, repository::Repository& repo,
                                               const std::vector<std::string>& wants,
                                               const std::vector<std::string>& haves, bool includeTags) {
  Walk walk(ctx, repo);
  std::vector<std::string> tags, rootTrees, blobs;
  std::unordered_set<std::string> held(haves.begin(), haves.end());
  // Wanted and had ids may be tags (peeled here), trees or blobs as well as commits.
  auto start = [&](const std::string& id, bool isHave) -> Status {
    std::string cur = id;
    while (true) {
      auto o = repo.Object(ctx, cur);
      if (!o) {
        if (isHave && o.error().Is(store::ErrNotFound)) return {};
        return std::unexpected(o.error());
      }
      switch (o->Type) {
        case ObjectType::Commit:
          return walk.Add(cur, isHave);
        case ObjectType::Tag: {
          if (!isHave) tags.push_back(cur);
          auto target = repository::TagTarget(o->Data);
          if (!target) return std::unexpected(target.error());
          cur = *target;
          continue;
        }
        case ObjectType::Tree:
          if (!isHave) rootTrees.push_back(cur);
          return {};
        case ObjectType::Blob:
          if (!isHave) blobs.push_back(cur);
          return {};
      }
    }
  };
  for (const auto& h : haves)
    if (auto st = start(h, true); !st) return std::unexpected(st.error());
  for (const auto& w : wants)
    if (auto st = start(w, false); !st) return std::unexpected(st.error());
  if (auto st = walk.Run(); !st) return std::unexpected(st.error());

  // What the client holds: the trees of the commits where its history meets the one sent.
  std::unordered_set<std::string> skip = walk.uninteresting;
  skip.insert(held.begin(), held.end());
  {
    std::vector<std::string> boundaryTrees;
    for (const auto& c : walk.boundary) boundaryTrees.push_back(walk.CommitOf(c).Tree);
    std::unordered_set<std::string> heldObjects;
    if (auto st = walkTrees(ctx, repo, boundaryTrees, {}, heldObjects, nullptr, nullptr); !st) return std::unexpected(st.error());
    skip.insert(heldObjects.begin(), heldObjects.end());
  }
  std::vector<std::string> trees;
  for (const auto& c : walk.commits) rootTrees.push_back(walk.CommitOf(c).Tree);
  std::unordered_set<std::string> found;
  std::vector<std::string> treeBlobs;
  if (auto st = walkTrees(ctx, repo, rootTrees, skip, found, &trees, &treeBlobs); !st) return std::unexpected(st.error());

  std::vector<std::string> out;
  std::unordered_set<std::string> sent;
  auto add = [&](const std::string& id) {
    if (!skip.count(id) && sent.insert(id).second) out.push_back(id);
  };
  for (const auto& id : walk.commits) add(id);
  for (const auto& id : tags) add(id);
  for (const auto& id : trees) add(id);
  for (const auto& id : blobs) add(id);
  for (const auto& id : treeBlobs) add(id);

  // Annotated tags whose target is sent or held by the client come along, so a plain fetch brings new tags.
  if (includeTags && repo.refs()) {
    auto refs = repo.refs()->ListRefs(ctx);
    if (!refs) return std::unexpected(refs.error());
    std::vector<std::string> tagRefs;
    for (const auto& [name, id] : *refs)
      if (name.starts_with("refs/tags/") && !sent.count(id) && !skip.count(id)) tagRefs.push_back(id);
    auto objs = readAll(ctx, repo, tagRefs);
    if (!objs) return std::unexpected(objs.error());
    for (const auto& o : *objs) {
      std::vector<std::string> chain;
      const repository::Object* cur = &o;
      repository::Object next;
      while (cur->Type == ObjectType::Tag) {
        chain.push_back(cur->OID);
        auto target = repository::TagTarget(cur->Data);
        if (!target) return std::unexpected(target.error());
        if (sent.count(*target) || skip.count(*target)) {
          for (const auto& t : chain) add(t);
          break;
        }
        auto n = repo.Object(ctx, *target);
        if (!n) return std::unexpected(n.error());
        next = std::move(*n);
        cur = &next;
      }
    }
  }
  return out;
}

Status WritePack(const Context& ctx, repository::Repository& repo, const std::vector<std::string>& oids,
                 Writer& out) {
  PackWriter pack(out, oids.size());
  if (auto st = pack.Start(); !st) return st;
  for (size_t at = 0; at < oids.size(); at += kPackBatch) {
    std::vector<std::string> batch(oids.begin() + static_cast<ptrdiff_t>(at),
                                   oids.begin() + static_cast<ptrdiff_t>(std::min(oids.size(), at + kPackBatch)));
    auto objs = readAll(ctx, repo, batch);
    if (!objs) return std::unexpected(objs.error());
    for (const auto& o : *objs) {
      if (auto st = pack.Add(o.Type, o.Data); !st) return std::unexpected(st.error().Wrap(fmt::format("write pack object {}", o.OID)));
    }
  }
  return pack.Finish();
}

Status ServeUploadPack(const Context& ctx, repository::Repository& repo, BufferedReader& in, Writer& out) {
  auto req = ReadUploadPackRequest(in, out);
  if (!req) {
    if (req.error().Is(kEOF)) return {};
    return std::unexpected(req.error());
  }
  if (req->Wants.empty()) return {};
  if (!req->NakSent) {
    if (auto st = writeNAK(out); !st) return st;
  }
  auto objects = ObjectsToSend(ctx, repo, req->Wants, req->Haves, req->IncludeTag);
  if (!objects) return std::unexpected(objects.error());
  if (!req->SideBand64k && !req->SideBand) {
    if (auto st = WritePack(ctx, repo, *objects, out); !st) return st;
    return out.Flush();
  }
  SidebandWriter band(out, req->SideBand64k ? kMaxPacketPayload : kSmallSidebandPacket);
  if (auto st = WritePack(ctx, repo, *objects, band); !st) return st;
  if (auto st = band.Flush(); !st) return st;
  if (auto st = WriteFlush(out); !st) return st;
  return out.Flush();
}

}  // namespace morrowfen::transport
