// The program's home for end-to-end tests and the fake Bedrock runtime it talks to (tests/fixtures/fake_bedrock.py
// on loopback): the configuration holds the only keys the runtime accepts, and the runtime answers from a script.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "platform/json.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::testing {

// Writes home's ~/.skarnolith/config.toml with the keys, in us-east-1.
inline void WriteBedrockConfig(const TempDir& home, const std::string& access_key, const std::string& secret_key) {
  home.Write(".skarnolith/config.toml", fmt::format("aws_access_key_id = \"{}\"\naws_secret_access_key = \"{}\"\n"
                                                    "aws_region = \"us-east-1\"\n",
                                                    access_key, secret_key));
}

// Starts the runtime answering from `answers` (the script is kept in home), for two minutes at most; with record,
// each request it saw is appended to that file.
inline platform::Result<std::unique_ptr<FixtureProcess>> StartFakeBedrock(const TempDir& home,
                                                                          const platform::Json& answers,
                                                                          const std::string& access_key,
                                                                          const std::string& secret_key,
                                                                          const std::string& record = "") {
  std::string script = home.Write("script.json", platform::WriteJSON(platform::Json{{"answers", answers}}));
  std::vector<std::string> args = {"python3", FixturePath("fake_bedrock.py"), "--script", script,
                                   "--access-key-id", access_key, "--lifetime", "120"};
  if (!record.empty()) args.insert(args.end(), {"--record", record});
  return FixtureProcess::Start(args, {"FAKE_BEDROCK_SECRET_ACCESS_KEY=" + secret_key});
}

}  // namespace skarnolith::testing
