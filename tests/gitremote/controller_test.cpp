#include <gtest/gtest.h>

#include "gitremote/client.h"
#include "gitremote/controller_fixture.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/random.h"

namespace skarnolith::gitremote {
namespace {

using skarnolith::testing::RunCommand;
using skarnolith::testing::ScopedEnv;
using skarnolith::testing::TempDir;
using testing::MakeKey;
using testing::PublicKeyOf;

// Verifies an Ed25519 signature with python's cryptography module, independently of OpenSSL's use here.
bool verifiedByPython(const std::string& publicKey, const std::string& message, const std::string& signature) {
  // The fields travel in Base64 because the script splits its input on whitespace; a raw "message
  // to sign" would fall apart into three fields. verify() raises on a bad signature, so python's
  // exit status is the verdict.
  std::string script =
      "import base64,sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "k,m,s=sys.stdin.read().split()\n"
      "Ed25519PublicKey.from_public_bytes(base64.b64decode(k)).verify(base64.b64decode(s),base64.b64decode(m))\n";
  auto r = RunCommand({"python3", "-c", script}, {},
                      publicKey + " " + platform::Base64Encode(message) + " " + platform::Base64Encode(signature));
  return r.status == 0;
}

// A private key in PEM (PKCS #8) form, made by python's cryptography module.
skarnolith::testing::CommandResult makePEM(const std::string& make) {
  // The argument is pasted into the script as a Python expression that must yield a private key
  // object; the names ec, ed25519 and s are imported for it.
  return RunCommand({"python3", "-c",
                     "from cryptography.hazmat.primitives import serialization as s\n"
                     "from cryptography.hazmat.primitives.asymmetric import ec, ed25519\n"
                     "print(" + make + ".private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()).decode())"});
}

TEST(Identity, ReadsEd25519KeysAndRefusesOthers) {
  TempDir tmp;
  std::string openssh = MakeKey(tmp, "plain");
  auto key = ParsePrivateKey(*platform::ReadFile(openssh));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(platform::Base64Encode(key->PublicKey()), PublicKeyOf(openssh));
  auto sig = key->Sign("message to sign");
  ASSERT_TRUE(sig);
  // The public key comes from ssh-keygen and not from the parsed key, so a wrong public half in
  // the parser could not hide a wrong signature.
  EXPECT_TRUE(verifiedByPython(PublicKeyOf(openssh), "message to sign", *sig));

  // The same key type in PEM (PKCS #8) form.
  auto pem = makePEM("ed25519.Ed25519PrivateKey.generate()");
  // Checked before parsing, so that a missing python module shows up as its own error text and not
  // as a parse failure.
  ASSERT_EQ(pem.status, 0) << pem.err;
  auto pemKey = ParsePrivateKey(pem.out);
  ASSERT_TRUE(pemKey) << pemKey.error().message();
  // There is no key file for ssh-keygen to read here, so only the length of a raw Ed25519 public
  // key is checked.
  EXPECT_EQ(pemKey->PublicKey().size(), 32u);

  // The wrong key types come in two containers, RSA in OpenSSH form and an elliptic curve key in
  // PEM, and both must end in the same message. The locked key has the right type, so its
  // passphrase is the sole reason for refusal.
  const std::pair<std::string, std::string> refused[] = {
      {*platform::ReadFile(MakeKey(tmp, "locked", {"-t", "ed25519", "-N", "secret"})),
       "ssh: this private key is passphrase protected"},
      {*platform::ReadFile(MakeKey(tmp, "rsa", {"-t", "rsa", "-b", "1024", "-N", ""})),
       "Git requires the lab Ed25519 identity"},
      {makePEM("ec.generate_private_key(ec.SECP256R1())").out,
       "Git requires the lab Ed25519 identity"},
      {"not a key", "ssh: no key found"},
  };
  for (const auto& [text, want] : refused) {
    auto k = ParsePrivateKey(text);
    ASSERT_FALSE(k) << want;
    EXPECT_EQ(k.error().message(), want);
    EXPECT_EQ(k.error().message().find("PRIVATE"), std::string::npos);  // nothing of the key in the message
  }
}

TEST(Identity, LoadChecksEndpointAndKeyFile) {
  TempDir tmp;
  std::string key = MakeKey(tmp, "id");
  struct Case {
    std::string endpoint, keyFile, error;
  };
  // An empty error marks the row that must load. The two bad endpoints come with a good key and
  // the missing key with a good endpoint, so each refusal has a single cause. The last error is a
  // prefix because a system reason may follow it.
  const Case cases[] = {
      {"https://controller.example/git/api", key, ""},
      {"http://controller.example/git/api", key, "Git controller must be an HTTPS URL"},
      {"https:///git/api", key, "Git controller must be an HTTPS URL"},
      {"https://controller.example/git/api", tmp.Join("missing"), "read lab SSH identity: "},
  };
  // Keeps files in the real home directory from influencing the result.
  ScopedEnv home("HOME", tmp.path());
  for (const auto& c : cases) {
    // Both overrides live for one pass of the loop, so no row sees the settings of the row before.
    ScopedEnv e("SKARNOLITH_GIT_ENDPOINT", c.endpoint);
    ScopedEnv k("SKARNOLITH_GIT_KEY", c.keyFile);
    auto id = Load();
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(id->Endpoint, c.endpoint);
    } else {
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().message().starts_with(c.error)) << id.error().message();
    }
  }
}

TEST(Logical, AcceptsRepositoryURLsOnly) {
  // Two errors are told apart. A wrong scheme or host, user info, a query or a fragment gives the
  // "expected" text. A well-formed URL with a bad path gives "invalid repository URL": two digits
  // where three are needed, a capital, a leading underscore, an extra segment or a name of 64
  // characters.
  const std::pair<std::string, std::string> cases[] = {
      {"skarnolith://valdra/valdra-user-007/my_repo", "valdra/valdra-user-007/my_repo"},
      {"skarnolith::skarnolith://valdra/valdra-user-007/my_repo", "valdra/valdra-user-007/my_repo"},
      {"skarnolith://valdra/valdra-user-123/a-b_c9", "valdra/valdra-user-123/a-b_c9"},
      {"skarnolith://other/valdra-user-007/my_repo", "expected skarnolith://valdra/valdra-user-xxx/repository"},
      {"skarnolith://valdra/valdra-user-007/my_repo?x=1", "expected skarnolith://valdra/valdra-user-xxx/repository"},
      {"skarnolith://valdra/valdra-user-007/my_repo#f", "expected skarnolith://valdra/valdra-user-xxx/repository"},
      {"skarnolith://me@valdra/valdra-user-007/my_repo", "expected skarnolith://valdra/valdra-user-xxx/repository"},
      {"https://valdra/valdra-user-007/my_repo", "expected skarnolith://valdra/valdra-user-xxx/repository"},
      {"skarnolith://valdra/valdra-user-07/my_repo", "invalid repository URL"},
      {"skarnolith://valdra/valdra-user-007/My_repo", "invalid repository URL"},
      {"skarnolith://valdra/valdra-user-007/" + std::string(64, 'a'), "invalid repository URL"},
      {"skarnolith://valdra/valdra-user-007/_x", "invalid repository URL"},
      {"skarnolith://valdra/valdra-user-007/a/b", "invalid repository URL"},
  };
  for (const auto& [url, want] : cases) {
    auto got = Logical(url);
    // The second column holds either the logical name or the error text, so one comparison serves
    // both outcomes.
    EXPECT_EQ(got ? *got : got.error().message(), want) << url;
  }
  // The longest accepted name has 63 characters; the table above refuses 64.
  EXPECT_EQ(*Logical("skarnolith://valdra/valdra-user-007/" + std::string(63, 'a')),
            "valdra/valdra-user-007/" + std::string(63, 'a'));
}

TEST(SigningMessage, IsCompactJSONWithHTMLEscapes) {
  EXPECT_EQ(SigningMessage("{\"a\":\"<&>\"}", "PK", 1700000000, "00ff"),
            "[\"skarnolith-git-v1\",\"{\\\"a\\\":\\\"\\u003c\\u0026\\u003e\\\"}\",\"PK\",1700000000,\"00ff\"]");
}

// The certificate path comes from the controller, so controller must stay declared before certs.
class ControllerCall : public ::testing::Test {
 protected:
  testing::Controller controller;
  ScopedEnv certs{"SSL_CERT_FILE", controller.cert};

  // Other paths reach the controller's error and redirect behaviour with the same valid key.
  Client client(const std::string& path = "/git/api") {
    auto key = ParsePrivateKey(*platform::ReadFile(controller.key));
    return Client{controller.Endpoint(path), *key};
  }
};

TEST_F(ControllerCall, SignedCallsAreAccepted) {
  ASSERT_TRUE(controller.proc);
  auto c = client();
  platform::Json answer;
  // Two calls in the same second: the controller refuses a reused nonce, so both passing shows fresh nonces.
  for (int i = 0; i < 2; ++i) {
    auto st = c.Call(platform::Context::Background(), {{"action", "whoami"}}, &answer);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(answer["user"], "valdra-user-007");
  }
}

TEST_F(ControllerCall, ErrorsCarryTheControllersTextAndStatus) {
  ASSERT_TRUE(controller.proc);
  platform::Json answer;
  auto ctx = platform::Context::Background();
  // The fixture's identity is valdra-user-007, so write access to a repository of valdra-user-001
  // is refused with 403.
  auto forbidden = client().Call(ctx, {{"action", "capability"}, {"repo", "valdra/valdra-user-001/x"}, {"write", true}}, &answer);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "Git controller: forbidden (HTTP 403)");
  auto noText = client("/nowhere").Call(ctx, {{"action", "whoami"}}, &answer);
  ASSERT_FALSE(noText);
  // This answer carries no error text, so the message has two spaces where the text would stand.
  EXPECT_EQ(noText.error().message(), "Git controller:  (HTTP 404)");
  // The client must report the redirect as an error instead of following it with a signed request.
  auto redirected = client("/redirect").Call(ctx, {{"action", "whoami"}}, &answer);
  ASSERT_FALSE(redirected);
  EXPECT_NE(redirected.error().message().find("controller redirects are not allowed"), std::string::npos)
      << redirected.error().message();
}

TEST_F(ControllerCall, ReplayedRequestIsRefused) {
  ASSERT_TRUE(controller.proc);
  auto key = ParsePrivateKey(*platform::ReadFile(controller.key));
  std::string payload = "{\"action\":\"whoami\"}";
  std::string pub = platform::Base64Encode(key->PublicKey());
  std::string nonce = platform::RandomHex(16);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  platform::OrderedJson req;
  req["payload"] = payload;
  req["publicKey"] = pub;
  req["timestamp"] = now;
  req["nonce"] = nonce;
  // The signature covers the payload, key, timestamp and nonce together, so these values must be
  // the same ones placed in the request above.
  req["signature"] = platform::Base64Encode(*key->Sign(SigningMessage(payload, pub, now, nonce)));
  platform::HttpClient http;
  platform::HttpRequest r;
  r.Method = "POST";
  r.URL = controller.Endpoint();
  r.Body = platform::WriteJSON(req);
  auto first = http.Do(platform::Context::Background(), r);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, 200) << first->Body;
  // The same request goes out again moments later with a signature that was just accepted. The
  // body check below ties the 401 to the nonce and not to some other refusal.
  auto again = http.Do(platform::Context::Background(), r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 401);
  EXPECT_NE(again->Body.find("replayed nonce"), std::string::npos);
}

}  // namespace
}  // namespace skarnolith::gitremote
