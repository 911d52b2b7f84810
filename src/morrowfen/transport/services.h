// The two Git services over an object store: receive-pack (push) and upload-pack (fetch, clone).
#pragma once
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "morrowfen/repository/pack_index.h"
#include "morrowfen/repository/repository.h"
#include "morrowfen/store/store.h"
#include "morrowfen/transport/io.h"

namespace morrowfen::transport {

using skarnolith::platform::Context;

using store::ObjectCreator;

struct ReceiveCommand {
  std::string Old;  // empty for none
  std::string New;  // empty for none
  std::string Ref;
  bool Delete = false;
  bool Create = false;
};

struct ReceiveRequest {
  std::vector<ReceiveCommand> Commands;
  std::set<std::string> Capabilities;  // each word, and the part before "=" of name=value words
  std::vector<std::string> PushOptions;
};

// The command list (the first line with its capabilities) and push options; the pack follows on in.
Result<ReceiveRequest> ReadReceivePackRequest(BufferedReader& in);

// The identity of a push's failure that the status report has already told the client (Git shows it beside each
// refused ref), so that nobody needs to print it again.
inline constexpr skarnolith::platform::ErrorId ErrReported{"push failure reported to the client"};

// Reads the request and the pack, validates the commands, stores the pack with its index when a command is to be
// applied (a refused push stores nothing), moves the refs with compare-and-swap, then reports the outcome when the
// client asked for a report. A failure the report carried has the identity ErrReported. refs, when given, are the
// refs advertised on this connection: the commands are checked against them instead of listing again (the
// compare-and-swap of each ref still settles a race).
Status ServeReceivePack(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                        BufferedReader& in, Writer& out, const store::RefMap* refs = nullptr);

using repository::ObjectId;

struct UploadRequest {
  std::vector<ObjectId> Wants;
  std::vector<ObjectId> Haves;  // the common commits the negotiation found
  bool SideBand = false;
  bool SideBand64k = false;
  bool IncludeTag = false;
  bool MultiAck = false;
  bool MultiAckDetailed = false;
  bool NoDone = false;
  bool ThinPack = false;
  bool OfsDelta = false;
  bool NoProgress = false;
};

// The want lines up to their flush, with the capabilities they carry (recognised on every want line). kEOF when
// the input ends before any want.
Result<UploadRequest> ReadUploadPackRequest(BufferedReader& in);

// Reads the wants, negotiates the common commits (acknowledging them as the client's capabilities ask: plain,
// multi_ack or multi_ack_detailed with "ready" and no-done), then sends every object reachable from the wants and
// not from the common commits as one pack, streamed as it is built. refs, when given, are the refs advertised on
// this connection (include-tag reads them instead of listing again).
Status ServeUploadPack(const Context& ctx, repository::Repository& repo, BufferedReader& in, Writer& out,
                       const store::RefMap* refs = nullptr);

// The objects to send: reachable from wants, not from haves (a had id the repository lacks is ignored), gitlinks
// not followed, and with includeTags the annotated tags of refs (listed when null) whose targets are sent or
// had. held receives what the client was found to hold.
Result<std::vector<ObjectId>> ObjectsToSend(const Context& ctx, repository::Repository& repo,
                                            const std::vector<ObjectId>& wants, const std::vector<ObjectId>& haves,
                                            bool includeTags, const store::RefMap* refs = nullptr,
                                            std::unordered_set<ObjectId, repository::ObjectIdHash>* held = nullptr);

struct PackOptions {
  bool Thin = false;      // deltas may rest on objects in Held, which the receiver has
  bool OfsDelta = true;   // the receiver reads offset deltas
  const std::unordered_set<ObjectId, repository::ObjectIdHash>* Held = nullptr;
  Writer* Progress = nullptr;  // side-band channel 2, or none
  std::vector<repository::IndexEntry>* Entries = nullptr;  // receives each object's offset in the pack
};

// Writes a version 2 pack of the objects. A packed object's entry is copied as its pack holds it, deltas included
// when the receiver gets or has the base; other objects are read and written whole, loose ones a batch at a time.
Status WritePack(const Context& ctx, repository::Repository& repo, const std::vector<ObjectId>& oids, Writer& out,
                 const PackOptions& opts = {});

}  // namespace morrowfen::transport

namespace morrowfen::transport {

// One connection after the remote-helper handshake: reads the refs (HEAD added for the branch HeadBranch names,
// which upload-pack's symref names too), advertises them with the service's capabilities and serves
// "git-upload-pack" or "git-receive-pack". A push whose refusals the report told Git ends successfully, as Git's
// own receive-pack does: Git shows them and fails the push itself.
Status ServeRepository(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                       const std::string& service, BufferedReader& in, Writer& out);

}  // namespace morrowfen::transport
