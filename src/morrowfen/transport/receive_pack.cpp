// The push side: the command list, the pack spooled to disk and checked, validation of the commands, the pack
// stored whole with its index (only when a command is to be applied), compare-and-swap of refs, and the status
// report.
#include <optional>
#include <unordered_set>

#include "morrowfen/transport/pack.h"
#include "morrowfen/transport/pack_file.h"
#include "morrowfen/transport/progress.h"
#include "morrowfen/transport/repack.h"
#include "morrowfen/store/parallel.h"
#include "morrowfen/transport/pktline.h"
#include "morrowfen/transport/ref_updates.h"
#include "morrowfen/transport/services.h"
#include "platform/strings.h"

namespace morrowfen::transport {

using repository::ObjectId;
using repository::ObjectType;
using skarnolith::platform::Errorf;
using skarnolith::platform::Quote;

namespace {

constexpr size_t kMaxReceivedPack = 536870912;
constexpr uint64_t kStreamBlobBytes = 1 << 20;
const std::string kZeroOID(40, '0');

// The all-zero id, which stands for no object in a command, becomes an empty string; other ids are
// parsed and come back in the form Hex gives, so later code tests empty() instead of comparing
// zeros.
Result<std::string> commandOID(const std::string& field) {
  if (field == kZeroOID) return std::string();
  auto id = repository::ParseOID(field);
  if (!id) return std::unexpected(id.error());
  return id->Hex();
}

// Splits one line into old id, new id and ref name. caps changes only for the first command, whose
// line may carry the client's capabilities after a NUL byte.
Result<ReceiveCommand> parseReceiveCommand(std::string line, bool first, std::set<std::string>& caps) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (first) {
    if (size_t nul = line.find('\0'); nul != std::string::npos) {
      for (auto& word : skarnolith::platform::Fields(std::string_view(line).substr(nul + 1))) {
        caps.insert(word);
        // A word with a value is stored twice, whole and by its name: agent=x gives both agent=x
        // and agent, so a lookup by name finds it.
        if (size_t eq = word.find('='); eq != std::string::npos) caps.insert(word.substr(0, eq));
      }
      // Cut before the split into fields, or the capabilities would count as extra fields.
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
  // A zero new id with a real old one deletes, the reverse creates, and two real ids update. Two
  // zero ids set neither flag.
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

// What the pack brought: its objects' links, the pack as received, its objects' entries, and the outside bases a
// thin pack's deltas rest on.
struct Received {
  ReceivedObjects objects;
  // Null when no command needs a pack.
  std::unique_ptr<PackFile> pack;
  // The CRC-32s are still 0; PackFile::Finish computes them. storePack moves the list out, so it
  // is not to be used afterwards.
  std::vector<IndexEntry> entries;
  // In the order looked up; may repeat an id or name an object that is also in the pack, which
  // storePack sorts out.
  std::vector<ObjectId> bases;
};

// Spools the rest of in to disk and decodes it from the mapping. lookup notes the bases that come
// from the repository, and sink collects links and offsets, both into received for the later
// steps. On failure received may be partly filled.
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
      // A missing base is an answer, not a failure, so the decoder decides what it means; other
      // errors are passed on.
      if (o.error().Is(store::ErrNotFound)) return std::nullopt;
      return std::unexpected(o.error());
    }
    // Only the id is kept; storePack reads the data again if the base has to be added.
    received.bases.push_back(oid);
    return BaseObject{o->Type, std::move(o->Data)};
  };
  // The big-endian object count from bytes 8 to 11 of the header, used here just for the
  // percentage. A pack too short to have it gives 0, and Progress then shows a plain count.
  uint64_t total = pack->size() >= 12 ? (uint64_t{static_cast<uint8_t>((*pack)[8])} << 24 |
                                         uint64_t{static_cast<uint8_t>((*pack)[9])} << 16 |
                                         uint64_t{static_cast<uint8_t>((*pack)[10])} << 8 |
                                         uint64_t{static_cast<uint8_t>((*pack)[11])})
                                      : 0;
  Progress checking(progress, "Checking objects", total);
  ObjectSink sink = [&](const PackedObject& o) -> Status {
    // Tested per object, so a cancelled push stops in the middle of a large pack.
    if (auto st = ctx.Check(); !st) return st;
    if (auto st = received.objects.Record(o); !st) return st;
    received.entries.push_back({o.OID, o.Offset, 0});
    checking.Update(received.entries.size());
    return {};
  };
  // Large blobs are only hashed: nothing but their id is needed to take the push in.
  ReceiveLimits limits{.StreamBlobsFrom = kStreamBlobBytes, .Release = [&] { received.pack->Release(); }};
  if (auto st = DecodeReceivedPack(*pack, lookup, sink, limits); !st) return st;
  received.pack->Release();
  checking.Done();
  return {};
}

// Makes the received pack stand alone and stores it with its index. A pack of no objects stores nothing.
Status storePack(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store, Received& received,
                 Writer* progress, std::optional<PackFile::Finished>& stored) {
  // There is no pack when no command needed one. stored stays empty, which tells the caller that
  // there is nothing to remove or repack.
  if (!received.pack || received.entries.empty()) return {};
  std::unordered_set<ObjectId, repository::ObjectIdHash> inPack;
  for (const auto& e : received.entries) inPack.insert(e.Id);
  std::vector<ObjectId> wanted;
  for (const auto& id : received.bases) {
    // insert reports true once per id: a base that the pack also holds, or one looked up twice, is
    // skipped. With entries A and B and bases A, C, C only C is wanted, and inPack ends with 3
    // objects.
    if (inPack.insert(id).second) wanted.push_back(id);
  }
  // Sized beforehand so that each parallel task writes its own slot and no lock is needed.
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

// The failure as told to the client in the report: the same text, known to have reached the client.
Error reported(const Error& e) { return Error(e.message(), &ErrReported); }

// failures runs parallel to req.Commands, with an empty string for a command that succeeded. The
// report is built whole in buf first, because with side-band its packets, their flush included,
// travel as data on channel 1 and a second flush ends the side-band stream.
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

// Reads commands up to the flush, then the push options if the client announced them. It stops
// there, leaving in at the first byte of the pack, if one follows.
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
                        BufferedReader& in, Writer& out, const store::RefMap* refs) {
  auto req = ReadReceivePackRequest(in);
  if (!req) return std::unexpected(req.error());
  if (req->Commands.empty()) return {};
  bool report = req->Capabilities.count("report-status") || req->Capabilities.count("report-status-v2");
  // Progress goes on side-band channel 2, which only a client that asked for side-band reads.
  Writer* progress = req->Capabilities.count("side-band-64k") && !req->Capabilities.count("quiet") ? &out : nullptr;
  Received received;
  bool needPack = false;
  // A push that only deletes sends no pack, and reading one would wait for bytes that never come.
  for (const auto& c : req->Commands) needPack = needPack || (!c.Delete && !c.New.empty());
  if (needPack) {
    if (auto st = ingestPack(ctx, repo, in, received, progress); !st) {
      if (report) {
        std::vector<std::string> failures(req->Commands.size(), "unpacker error");
        // The error is marked as reported only if the report was really written; otherwise the
        // plain one is returned.
        if (writeReceiveReport(out, *req, st.error(), failures)) return std::unexpected(reported(st.error()));
      }
      return st;
    }
  }
  std::optional<PackFile::Finished> stored;
  auto results = ApplyRefCommands(ctx, repo, store, received.objects, req->Commands,
                                  req->Capabilities.count("atomic") > 0, refs,
                                  [&] { return storePack(ctx, repo, store, received, progress, stored); });
  const auto& failures = results.Failures;
  if (stored && std::all_of(failures.begin(), failures.end(), [](const auto& f) { return !f.empty(); })) {
    // Every ref update lost (to a racing push): nothing refers to the pack. Index first, so no reader finds an
    // index without its pack.
    (void)store.Delete(ctx, "objects/pack/" + stored->Name + ".idx");
    (void)store.Delete(ctx, "objects/pack/" + stored->Name + ".pack");
  }
  Status st;
  if (report) st = writeReceiveReport(out, *req, std::nullopt, failures);
  // Packs pile up one per push: past a few dozen the repository is repacked, once the client has its report.
  if (stored && repo.ReloadPacks(ctx)) {
    // The push is already decided here, so a failed count or repacking is ignored.
    if (auto n = repo.PackCount(ctx); n && *n > kAutoRepackPacks) (void)Repack(ctx, repo, store);
  }
  // An overall failure outranks a failure to write the report. It counts as reported only if the
  // client asked for a report and the write succeeded.
  if (results.Overall) return std::unexpected(report && st ? reported(*results.Overall) : *results.Overall);
  return st;
}

}  // namespace morrowfen::transport
