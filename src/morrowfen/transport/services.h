// The two Git services over an object store: receive-pack (push) and upload-pack (fetch, clone).
#pragma once
#include <set>
#include <string>
#include <vector>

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

// Reads the request and the pack, stores the objects as loose objects, validates the commands and moves the refs
// with compare-and-swap, then reports the outcome when the client asked for a report.
Status ServeReceivePack(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                        BufferedReader& in, Writer& out);

struct UploadRequest {
  std::vector<std::string> Wants;
  std::vector<std::string> Haves;
  bool Done = false;
  bool SideBand = false;
  bool SideBand64k = false;
  bool IncludeTag = false;
  bool NakSent = false;
};

// Wants and haves up to "done" or the end of input, answering every flush after the first want with NAK.
// kEOF when the input ends before any want.
Result<UploadRequest> ReadUploadPackRequest(BufferedReader& in, Writer& out);

// Negotiates, then sends every object reachable from the wants and not from the haves as one pack of whole
// objects, streamed as it is built.
Status ServeUploadPack(const Context& ctx, repository::Repository& repo, BufferedReader& in, Writer& out);

// The objects to send: reachable from wants, not from haves (a had id the repository lacks is ignored), gitlinks
// not followed. Stops walking where the haves' history begins.
Result<std::vector<std::string>> ObjectsToSend(const Context& ctx, repository::Repository& repo,
                                               const std::vector<std::string>& wants,
                                               const std::vector<std::string>& haves, bool includeTags);

// Writes a version 2 pack of the objects, read from the repository a bounded batch at a time.
Status WritePack(const Context& ctx, repository::Repository& repo, const std::vector<std::string>& oids,
                 Writer& out);

}  // namespace morrowfen::transport

namespace morrowfen::transport {

// One connection after the remote-helper handshake: reads the refs (HEAD added when refs/heads/main exists),
// advertises them with the service's capabilities and serves "git-upload-pack" or "git-receive-pack".
Status ServeRepository(const Context& ctx, repository::Repository& repo, store::ReceiveStore& store,
                       const std::string& service, BufferedReader& in, Writer& out);

}  // namespace morrowfen::transport
