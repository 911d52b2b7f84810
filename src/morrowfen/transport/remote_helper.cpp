/*
 * Answers Git's remote-helper commands line by line until the input ends, a blank line arrives or
 * "connect" hands the streams to the resolver. The address is settled from the arguments
 * beforehand, and the resolver receives it with the service name. After the handover the loop is
 * over, and the resolver's status becomes the result.
 */
#include "morrowfen/transport/remote_helper.h"

#include "platform/strings.h"

namespace morrowfen::transport {

using skarnolith::platform::Errorf;
using skarnolith::platform::Quote;

std::string RemoteHelperAddress(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  return skarnolith::platform::TrimSpaceCopy(args.size() >= 2 ? args[1] : args[0]);
}

Status ServeRemoteHelper(const Context& ctx, Resolver* resolver, const std::vector<std::string>& args, Reader& in,
                         Writer& out, Writer& err) {
  std::string address = RemoteHelperAddress(args);
  if (address.empty()) return std::unexpected(Error("usage: git-remote-mfen <repository> [<url>]"));
  if (!resolver) return std::unexpected(Error("git remote helper resolver is required"));
  BufferedReader input(in);
  BufferedWriter output(out);
  auto answer = [&](std::string_view text) -> Status {
    if (auto st = output.Write(text); !st) return st;
    // Git waits for each answer before it goes on, so a buffered one would stall both sides.
    return output.Flush();
  };
  while (true) {
    auto line = input.ReadLine();
    if (!line) {
      if (line.error().Is(kEOF)) return {};
      return std::unexpected(line.error());
    }
    // Noted before the line ending is stripped. An unterminated last line still counts as a
    // command unless it is blank.
    bool complete = line->ends_with('\n');
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    if (!complete && skarnolith::platform::TrimSpace(*line).empty()) return {};
    if (line->empty()) return {};
    if (*line == "capabilities") {
      if (auto st = answer("connect\n\n"); !st) return st;
    } else if (line->starts_with("option ")) {
      // Refusing an option does not end the dialogue; the loop reads on.
      if (auto st = answer("unsupported\n"); !st) return st;
    } else if (line->starts_with("connect ")) {
      std::string service = skarnolith::platform::TrimSpaceCopy(std::string_view(*line).substr(8));
      if (service != "git-upload-pack" && service != "git-receive-pack") {
        return std::unexpected(Errorf("unsupported git remote helper service {}", Quote(service)));
      }
      if (auto st = answer("\n"); !st) return st;
      // Passes on the same buffered reader, which may already hold bytes that follow the connect
      // line.
      return resolver->Serve(ctx, address, service, input, out);
    } else {
      std::string msg = fmt::format("unsupported git remote helper command {}", Quote(*line));
      (void)err.Write(msg + "\n");
      (void)err.Flush();
      return std::unexpected(Error(msg));
    }
  }
}

}  // namespace morrowfen::transport
