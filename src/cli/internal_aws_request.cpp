// The hidden `internal-aws-request` command: the AWS bridge of workspace Python tools writes one JSON request to
// standard input and reads the signed request's result object from standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "cli/cli.h"
#include "platform/json.h"
#include "platform/json_scan.h"
#include "tools/aws_request.h"

namespace skarnolith::cli {

using platform::Error;
using platform::Fail;
using platform::Json;

namespace {

constexpr size_t kInputLimit = 8388608;  // 8 MiB

Result<std::string> readStdin(size_t limit) {
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read standard input"));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A string member matched without regard to case; null counts as absent, another type is a decoding error.
Status stringMember(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = platform::JsonMemberFold(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(platform::Errorf("cannot decode {} into field {} of type string", v->type_name(), name));
  out = v->get<std::string>();
  return {};
}

struct Payload {
  std::string service, method, url, body, region;
  std::map<std::string, std::string> headers;
};

Result<Payload> Decode(std::string_view text) {
  // As a stream decoder reads it: the first JSON value is the request, whatever follows it is not looked at.
  platform::JsonScanner scanner(text);
  std::string_view first;
  if (!scanner.SkipValue(&first)) return Fail(Error(scanner.error()));
  auto json = platform::ParseJSON(first);
  if (!json) return Fail(json.error());
  Payload p;
  if (json->is_null()) return p;
  if (!json->is_object()) return Fail(platform::Errorf("cannot decode {} into an object", json->type_name()));
  for (auto [name, field] : {std::pair{"service", &p.service}, std::pair{"method", &p.method},
                             std::pair{"url", &p.url}, std::pair{"body", &p.body}, std::pair{"region", &p.region}}) {
    if (auto st = stringMember(*json, name, *field); !st) return Fail(st.error());
  }
  const Json* headers = platform::JsonMemberFold(*json, "headers");
  if (headers == nullptr || headers->is_null()) return p;
  if (!headers->is_object()) {
    return Fail(platform::Errorf("cannot decode {} into field headers of type object", headers->type_name()));
  }
  for (const auto& [k, v] : headers->items()) {
    if (v.is_null()) {
      p.headers[k] = "";
    } else if (v.is_string()) {
      p.headers[k] = v.get<std::string>();
    } else {
      return Fail(platform::Errorf("cannot decode {} into a header value of type string", v.type_name()));
    }
  }
  return p;
}

}  // namespace

Status InternalAWSRequest(const Context& ctx) {
  auto input = readStdin(kInputLimit);
  if (!input) return Fail(input.error().Wrap("parse internal AWS request"));
  auto payload = Decode(*input);
  if (!payload) return Fail(payload.error().Wrap("parse internal AWS request"));

  // The configuration file is not read: the request runs on the process's own AWS environment.
  model::Config cfg;
  if (!payload->region.empty()) cfg.AWSRegion = payload->region;
  auto result = tools::SignedAWSRequest(ctx, cfg, payload->service, payload->method, payload->url,
                                        std::move(payload->body), payload->headers, payload->region);
  if (!result) return Fail(result.error());
  (*result)["permission_scope"] = "unknown";
  (*result)["aws_operation"] = "aws:SignedRequest";
  (*result)["aws_service"] = "aws";
  std::string out = platform::WriteJSON(*result);
  out.push_back('\n');
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return Fail(Error::FromErrno("write standard output"));
  }
  return {};
}

}  // namespace skarnolith::cli
