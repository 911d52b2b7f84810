// The fetch side: the wants, the negotiation of common commits (multi_ack_detailed, with "ready" once every want
// reaches a common commit), the objects the client lacks, and the pack streamed as it is built from the stored
// packs' own entries.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "morrowfen/repository/reachable.h"
#include "morrowfen/store/parallel.h"
#include "morrowfen/transport/pack.h"
#include "morrowfen/transport/pktline.h"
#include "morrowfen/transport/progress.h"
#include "morrowfen/transport/services.h"
#include "platform/strings.h"

namespace morrowfen::transport {

using repository::ObjectId;
using repository::ObjectType;
using skarnolith::platform::Errorf;
using IdSet = std::unordered_set<ObjectId, repository::ObjectIdHash>;

namespace {

Status writeLine(Writer& out, const std::string& line) {
  if (auto st = WriteString(out, line); !st) return st;
  return out.Flush();
}

// Pack bytes on side-band channel 1 in packets of the negotiated size.
class SidebandWriter : public Writer {
 public:
  SidebandWriter(Writer& out, size_t packetSize) : out_(out), packet_size_(packetSize) {}
  // Whole packets go out at once; only the rest of a packet waits, so a large entry is never copied whole.
  Status Write(std::string_view data) override {
    const size_t chunk = packet_size_ - 1;
    if (!buf_.empty()) {
      size_t take = std::min(data.size(), chunk - buf_.size());
      buf_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (buf_.size() < chunk) return {};
      if (auto st = WriteSideband(out_, 1, buf_, packet_size_); !st) return st;
      buf_.clear();
    }
    size_t whole = data.size() - data.size() % chunk;
    if (auto st = WriteSideband(out_, 1, data.substr(0, whole), packet_size_); !st) return st;
    buf_.assign(data.substr(whole));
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

// Whether every want reaches a common commit: then the client has said enough. Walks back from each want not yet
// known to, no further than the oldest common commit's date; the answer is kept until the common set grows.
class GiveUp {
 public:
  GiveUp(const Context& ctx, repository::Repository& repo, const std::vector<ObjectId>& wants)
      : ctx_(ctx), repo_(repo), open_(wants.begin(), wants.end()) {}

  void AddCommon(const ObjectId& id, int64_t when) {
    if (common_.insert(id).second) {
      oldest_ = common_.size() == 1 ? when : std::min(oldest_, when);
      answered_ = false;
    }
  }

  bool Ok() {
    if (answered_) return answer_;
    answered_ = true;
    answer_ = false;
    if (common_.empty()) return false;
    for (auto it = open_.begin(); it != open_.end();) {
      if (!reaches(*it)) return false;
      it = open_.erase(it);
    }
    answer_ = true;
    return true;
  }

 private:
  bool reaches(const ObjectId& want) {
    std::vector<ObjectId> level{want};
    IdSet seen{want};
    while (!level.empty()) {
      std::vector<std::optional<repository::Commit>> got(level.size());
      (void)store::ParallelFor(level.size(), store::kStoreParallelism, [&](size_t i) -> Status {
        if (auto c = repo_.Commit(ctx_, level[i])) got[i] = std::move(*c);
        return {};
      });
      std::vector<ObjectId> next;
      for (const auto& c : got) {
        if (!c) return false;  // not a commit (a tree or blob wanted): never enough
        if (common_.count(c->OID)) return true;
        if (c->Committer.When < oldest_) continue;
        for (const auto& p : c->Parents)
          if (seen.insert(p).second) next.push_back(p);
      }
      level.swap(next);
    }
    return false;
  }

  const Context& ctx_;
  repository::Repository& repo_;
  IdSet open_;
  IdSet common_;
  int64_t oldest_ = 0;
  bool answered_ = true;
  bool answer_ = false;
};

// The have lines up to "done" (or, after "ready" with no-done, the flush), answered as git's upload-pack answers
// them. The haves of one batch (up to a flush) are looked up together. The common commits become the request's
// haves.
Status negotiate(const Context& ctx, repository::Repository& repo, BufferedReader& in, Writer& out,
                 UploadRequest& req) {
  const bool multiAck = req.MultiAck || req.MultiAckDetailed;
  GiveUp giveUp(ctx, repo, req.Wants);
  std::string lastHex;
  bool gotCommon = false, gotOther = false, sentReady = false;
  IdSet commons;
  std::vector<ObjectId> batch;

  // The batch's answers, in the order the haves came.
  auto answer = [&]() -> Status {
    struct Found {
      bool present = false;
      int64_t when = 0;
    };
    std::vector<Found> found(batch.size());
    auto st = store::ParallelFor(batch.size(), store::kStoreParallelism, [&](size_t i) -> Status {
      auto c = repo.Commit(ctx, batch[i]);
      if (c) {
        found[i] = {true, c->Committer.When};
        return {};
      }
      if (c.error().Is(store::ErrNotFound)) return {};
      // Present but not a commit (a tree or blob held) is common all the same.
      auto has = repo.Has(ctx, batch[i]);
      if (!has) return std::unexpected(has.error());
      found[i].present = *has;
      return {};
    });
    if (!st) return st;
    for (size_t i = 0; i < batch.size(); ++i) {
      const ObjectId& id = batch[i];
      if (!found[i].present) {
        gotOther = true;
        if (multiAck && giveUp.Ok()) {
          if (req.MultiAckDetailed) sentReady = true;
          auto line = "ACK " + id.Hex() + (req.MultiAckDetailed ? " ready\n" : " continue\n");
          if (auto st = writeLine(out, line); !st) return st;
        }
        continue;
      }
      gotCommon = true;
      lastHex = id.Hex();
      if (commons.insert(id).second) req.Haves.push_back(id);
      giveUp.AddCommon(id, found[i].when);
      std::string line;
      if (req.MultiAckDetailed) {
        line = "ACK " + lastHex + " common\n";
      } else if (multiAck) {
        line = "ACK " + lastHex + " continue\n";
      } else if (req.Haves.size() == 1) {
        line = "ACK " + lastHex + "\n";
      }
      if (!line.empty()) {
        if (auto st = writeLine(out, line); !st) return st;
      }
    }
    batch.clear();
    return {};
  };

  for (;;) {
    auto p = ReadPacket(in);
    if (!p) {
      // A client that ends its input after the wants or haves still gets its pack.
      if (p.error().Is(kEOF) || p.error().Is(kUnexpectedEOF)) return answer();
      return std::unexpected(p.error());
    }
    if (p->Kind == PacketKind::kData) {
      auto words = skarnolith::platform::Fields(p->Payload);
      if (words.size() == 2 && words[0] == "have") {
        if (auto id = ObjectId::Parse(words[1])) batch.push_back(*id);
        continue;
      }
      if (words.empty() || words[0] != "done") continue;
    }
    if (auto st = answer(); !st) return st;
    if (p->Kind == PacketKind::kData) {  // done
      if (!req.Haves.empty()) return multiAck ? writeLine(out, "ACK " + lastHex + "\n") : Status{};
      return writeLine(out, "NAK\n");
    }
    if (req.MultiAckDetailed && gotCommon && !gotOther && giveUp.Ok()) {
      sentReady = true;
      if (auto st = writeLine(out, "ACK " + lastHex + " ready\n"); !st) return st;
    }
    if (req.Haves.empty() || multiAck) {
      if (auto st = writeLine(out, "NAK\n"); !st) return st;
    }
    if (req.NoDone && sentReady) return writeLine(out, "ACK " + lastHex + "\n");
    gotCommon = gotOther = false;
  }
}

}  // namespace

Result<UploadRequest> ReadUploadPackRequest(BufferedReader& in) {
  UploadRequest req;
  while (true) {
    auto p = ReadPacket(in);
    if (!p) {
      if ((p.error().Is(kEOF) || p.error().Is(kUnexpectedEOF)) && !req.Wants.empty()) return req;
      return std::unexpected(p.error());
    }
    if (p->Kind != PacketKind::kData) {
      if (!req.Wants.empty()) return req;
      continue;
    }
    auto words = skarnolith::platform::Fields(p->Payload);
    if (words.size() < 2 || words[0] != "want") continue;  // shallow and filter requests are not offered
    auto id = repository::ParseOID(words[1]);
    if (!id) continue;
    req.Wants.push_back(*id);
    for (size_t i = 2; i < words.size(); ++i) {
      const auto& w = words[i];
      req.SideBand |= w == "side-band";
      req.SideBand64k |= w == "side-band-64k";
      req.IncludeTag |= w == "include-tag";
      req.MultiAck |= w == "multi_ack";
      req.MultiAckDetailed |= w == "multi_ack_detailed";
      req.NoDone |= w == "no-done";
      req.ThinPack |= w == "thin-pack";
      req.OfsDelta |= w == "ofs-delta";
      req.NoProgress |= w == "no-progress";
    }
  }
}

Result<std::vector<ObjectId>> ObjectsToSend(const Context& ctx, repository::Repository& repo,
                                            const std::vector<ObjectId>& wants, const std::vector<ObjectId>& haves,
                                            bool includeTags, const store::RefMap* refs, IdSet* held) {
  auto reachable = repository::ReachableObjects(ctx, repo, wants, haves, held);
  if (!reachable) return std::unexpected(reachable.error());
  std::vector<ObjectId> out = std::move(*reachable);
  IdSet sent(out.begin(), out.end());
  IdSet had(haves.begin(), haves.end());
  auto add = [&](const ObjectId& id) {
    if (sent.insert(id).second) out.push_back(id);
  };
  // Annotated tags whose target is sent or held by the client come along, so a plain fetch brings new tags.
  if (!includeTags) return out;
  store::RefMap listed;
  if (!refs && repo.refs()) {
    auto l = repo.refs()->ListRefs(ctx);
    if (!l) return std::unexpected(l.error());
    listed = std::move(*l);
    refs = &listed;
  }
  if (!refs) return out;
  std::vector<ObjectId> tagRefs;
  for (const auto& [name, hex] : *refs) {
    auto id = ObjectId::Parse(hex);
    if (id && name.starts_with("refs/tags/") && !sent.count(*id)) tagRefs.push_back(*id);
  }
  std::vector<std::optional<repository::Object>> objs(tagRefs.size());
  auto st = store::ParallelFor(tagRefs.size(), store::kStoreParallelism, [&](size_t i) -> Status {
    auto o = repo.Object(ctx, tagRefs[i]);
    if (!o) return std::unexpected(o.error());
    objs[i] = std::move(*o);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  for (auto& o : objs) {
    std::vector<ObjectId> chain;
    repository::Object cur = std::move(*o);
    while (cur.Type == ObjectType::Tag) {
      chain.push_back(cur.OID);
      auto target = repository::TagTarget(cur.Data);
      if (!target) return std::unexpected(target.error());
      if (sent.count(*target) || had.count(*target)) {
        for (const auto& t : chain) add(t);
        break;
      }
      auto n = repo.Object(ctx, *target);
      if (!n) return std::unexpected(n.error());
      cur = std::move(*n);
    }
  }
  return out;
}

Status WritePack(const Context& ctx, repository::Repository& repo, const std::vector<ObjectId>& oids, Writer& out,
                 const PackOptions& opts) {
  // Packed objects in the order their packs hold them, so that a delta's base, copied before it, can be named by
  // offset; loose objects after them.
  struct Item {
    ObjectId id;
    std::optional<std::pair<uint64_t, uint64_t>> at;
  };
  std::vector<Item> items(oids.size());
  auto located = store::ParallelFor(oids.size(), store::kStoreParallelism, [&](size_t i) -> Status {
    items[i].id = oids[i];
    auto at = repo.Locate(ctx, oids[i]);
    if (!at) return std::unexpected(at.error());
    items[i].at = *at;
    return {};
  });
  if (!located) return located;
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
    return a.at && *a.at < *b.at;
  });
  IdSet sending(oids.begin(), oids.end());
  std::unordered_map<ObjectId, uint64_t, repository::ObjectIdHash> written;  // id -> offset in this pack

  PackWriter pack(out, items.size());
  if (auto st = pack.Start(); !st) return st;
  Progress progress(opts.Progress, "Sending objects", items.size());
  auto record = [&](const ObjectId& id, uint64_t at) {
    written.emplace(id, at);
    if (opts.Entries) opts.Entries->push_back({id, at, 0});
  };
  auto addWhole = [&](const repository::Object& o) -> Status {
    record(o.OID, pack.Offset());
    if (auto st = pack.Add(o.Type, o.Data); !st) {
      return std::unexpected(st.error().Wrap(fmt::format("write pack object {}", o.OID)));
    }
    return {};
  };
  size_t done = 0;
  for (size_t i = 0; i < items.size();) {
    if (auto st = ctx.Check(); !st) return st;
    if (!items[i].at) {
      // Loose objects: a batch read at once, then written in order.
      size_t end = std::min(items.size(), i + store::kStoreParallelism);
      std::vector<repository::Object> objs(end - i);
      auto st = store::ParallelFor(end - i, store::kStoreParallelism, [&](size_t k) -> Status {
        auto o = repo.Object(ctx, items[i + k].id);
        if (!o) return std::unexpected(o.error());
        objs[k] = std::move(*o);
        return {};
      });
      if (!st) return st;
      for (const auto& o : objs)
        if (auto st = addWhole(o); !st) return st;
      done += end - i;
      progress.Update(done);
      i = end;
      continue;
    }
    const ObjectId& id = items[i].id;
    // A large entry is copied a window at a time, never held whole.
    auto e = repo.Entry(ctx, id, true);
    if (e && *e && (*e)->Partial && (*e)->Header.IsDelta()) e = repo.Entry(ctx, id);
    if (!e) return std::unexpected(e.error());
    Status st;
    if (!*e) {  // repacked away meanwhile: read it wherever it is now
      auto o = repo.Object(ctx, id);
      if (!o) return std::unexpected(o.error());
      st = addWhole(*o);
    } else if (!(*e)->Header.IsDelta()) {
      record(id, pack.Offset());
      pack.StartRaw();
      st = repo.CopyEntry(ctx, **e, [&](std::string_view bytes) { return pack.AppendRaw(bytes); });
    } else {
      const auto& entry = **e;
      const std::string_view zdata = entry.Bytes.substr(entry.Header.DataAt);
      const uint64_t at = pack.Offset();
      if (auto base = written.find(entry.BaseId); base != written.end() && opts.OfsDelta) {
        st = pack.AddOfsDelta(entry.Header.Size, base->second, zdata);
      } else if (sending.count(entry.BaseId) || (opts.Thin && opts.Held && opts.Held->count(entry.BaseId))) {
        st = pack.AddRefDelta(entry.Header.Size, entry.BaseId, zdata);
      } else {
        // The receiver would not have the base: the object goes whole.
        auto o = repo.Object(ctx, id);
        if (!o) return std::unexpected(o.error());
        st = addWhole(*o);
      }
      if (st && !written.count(id)) record(id, at);
    }
    if (!st) return st;
    progress.Update(++done);
    ++i;
  }
  progress.Done();
  return pack.Finish();
}

Status ServeUploadPack(const Context& ctx, repository::Repository& repo, BufferedReader& in, Writer& out,
                       const store::RefMap* refs) {
  auto req = ReadUploadPackRequest(in);
  if (!req) {
    if (req.error().Is(kEOF)) return {};
    return std::unexpected(req.error());
  }
  if (req->Wants.empty()) return {};
  if (auto st = negotiate(ctx, repo, in, out, *req); !st) return st;
  const bool sideband = req->SideBand64k || req->SideBand;
  Writer* progress = sideband && !req->NoProgress ? &out : nullptr;
  IdSet held;
  auto objects = ObjectsToSend(ctx, repo, req->Wants, req->Haves, req->IncludeTag, refs, &held);
  if (!objects) return std::unexpected(objects.error());
  if (progress) (void)WriteProgressText(*progress, fmt::format("Counting objects: {}, done.\n", objects->size()));
  PackOptions opts{.Thin = req->ThinPack, .OfsDelta = req->OfsDelta, .Held = &held, .Progress = progress};
  if (!sideband) {
    if (auto st = WritePack(ctx, repo, *objects, out, opts); !st) return st;
    return out.Flush();
  }
  SidebandWriter band(out, req->SideBand64k ? kMaxPacketPayload : kSmallSidebandPacket);
  if (auto st = WritePack(ctx, repo, *objects, band, opts); !st) return st;
  if (auto st = band.Flush(); !st) return st;
  if (auto st = WriteFlush(out); !st) return st;
  return out.Flush();
}

}  // namespace morrowfen::transport
