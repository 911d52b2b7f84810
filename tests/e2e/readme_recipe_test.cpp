// The README's recipe for trying shared repositories on one machine, run by a script as it is written (with this
// test's own directory and free ports in place of /tmp/sk, 5000 and 5001), then a push and a clone through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/strings.h"
#include "support/test_support.h"

namespace skarnolith {
namespace {

using skarnolith::testing::ReadFileOrEmpty;

// A port nothing listens on right now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The shell block that follows "To try it on one machine".
std::string recipe() {
  std::string readme = ReadFileOrEmpty(skarnolith::testing::SourceDir() + "/README.md");
  size_t at = readme.find("To try it on one machine");
  if (at == std::string::npos) return "";
  size_t start = readme.find("```sh\n", at);
  if (start == std::string::npos) return "";
  start += 6;
  size_t end = readme.find("```", start);
  return end == std::string::npos ? "" : readme.substr(start, end - start);
}

TEST(ReadmeRecipe, RunsAsWrittenInAScript) {
  std::string text = recipe();
  ASSERT_NE(text.find("skarnolith git install"), std::string::npos) << text;
  skarnolith::testing::TempDir tmp;
  int s3Port = freePort(), controllerPort = freePort();
  ASSERT_NE(s3Port, 0);
  ASSERT_NE(controllerPort, 0);
  ASSERT_NE(controllerPort, s3Port);
  text = platform::ReplaceAll(text, "/tmp/sk", tmp.Join("sk"));
  text = platform::ReplaceAll(text, "127.0.0.1:5000", "127.0.0.1:" + std::to_string(s3Port));
  text = platform::ReplaceAll(text, "-p 5000", "-p " + std::to_string(s3Port));
  text = platform::ReplaceAll(text, "127.0.0.1:5001", "127.0.0.1:" + std::to_string(controllerPort));
  text = platform::ReplaceAll(text, "--port 5001", "--port " + std::to_string(controllerPort));

  // The program as the recipe expects it: `skarnolith` on PATH.
  std::string bin = tmp.Join("program");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(skarnolith::testing::ProgramPath().c_str(), (bin + "/skarnolith").c_str()), 0);
  std::string pids = tmp.Join("pids");
  std::string script = tmp.Write(
      "recipe.sh", "set -e\ntrap 'echo $S3 $CONTROLLER > " + pids + "; kill $S3 $CONTROLLER 2>/dev/null' EXIT\n" +
                       text + "cd " + tmp.Join("sk/demo") +
                       "\necho shared > shared.txt\ngit add shared.txt\ngit commit -q -m shared\n"
                       "git push -q origin HEAD:main\n"
                       "git clone -q skarnolith://valdra/valdra-user-007/demo " +
                       tmp.Join("again") + "\n");
  auto run = skarnolith::testing::RunCommand(
      {"timeout", "-k", "10", "240", "bash", script},
      {"HOME=" + tmp.path(), "PATH=" + bin + ":" + std::getenv("PATH"), "GIT_CONFIG_NOSYSTEM=1",
       "GIT_TERMINAL_PROMPT=0", "GIT_AUTHOR_NAME=Tess", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=Tess",
       "GIT_COMMITTER_EMAIL=t@example.com", "SKARNOLITH_GIT_ENDPOINT", "SKARNOLITH_GIT_KEY", "SKARNOLITH_GIT_BIN",
       "SSL_CERT_FILE", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"},
      "", skarnolith::testing::SourceDir());
  // Whatever the script left running is stopped by its process id.
  for (const auto& word : platform::Fields(ReadFileOrEmpty(pids))) {
    pid_t pid = static_cast<pid_t>(std::stol(word));
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  ASSERT_EQ(run.status, 0) << run.out << run.err << ReadFileOrEmpty(tmp.Join("sk/controller.log"))
                           << ReadFileOrEmpty(tmp.Join("sk/s3.log"));
  EXPECT_EQ(ReadFileOrEmpty(tmp.Join("again/shared.txt")), "shared\n");
  EXPECT_FALSE(ReadFileOrEmpty(tmp.Join(".local/bin/git-remote-skarnolith")).empty());
}

}  // namespace
}  // namespace skarnolith
