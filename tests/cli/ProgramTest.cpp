// The qorrcon program as scripts run it: against the demo server, scripted hostile servers, a
// real proxy and a real TLS front, checking output, standard error and every exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "cli/qorCLI_Options.h"
#include "rcon/qorRCON_AnswerAssembler.h"
#include "tests/cli/QorrconRun.h"
#include "tests/rcon/RCONTestServer.h"
#include "tests/support/ProxyPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

TBytes Packet(int32_t aID, int32_t aType, const std::string& aBody) {
  return Cat({Int(int32_t(aBody.size() + 10)), Int(aID), Int(aType),
              TBytes(aBody.begin(), aBody.end()), TBytes{0, 0}});
}

// Takes the authentication with the password "zulu" and answers it; false otherwise.
bool Authenticate(TPeer& aPeer) {
  TWirePacket auth;
  if (!aPeer.Receive(auth) || auth.Type != 3 || auth.Body != "zulu") return false;
  aPeer.Send(Packet(auth.ID, 2, ""));
  return true;
}

// The next command and the fence that follows it.
bool ReadCommand(TPeer& aPeer, TWirePacket& aCommand) {
  TWirePacket fence;
  return aPeer.Receive(aCommand) && aCommand.Type == 2 && aPeer.Receive(fence) &&
         fence.ID == TqorRCON_AnswerAssembler::FenceID(aCommand.ID);
}

// An answer and the fence's reply, the Minecraft way, in one send.
void Answer(TPeer& aPeer, const TWirePacket& aCommand, const std::string& aText) {
  aPeer.Send(Cat({Packet(aCommand.ID, 0, aText),
                  Packet(TqorRCON_AnswerAssembler::FenceID(aCommand.ID), 0, "Unknown request 0")}));
}

TEST_F(Qorrcon, OneShotCommandsInOrder) {
  TRCONDemoServerProcess server(RCON_DEMO_SERVER);
  const TQorrconResult r = Run(At(server.Port(), {"echo one", "echo two words", "colours"}));
  EXPECT_EQ(r.Exit, exOK) << r.Err;
  EXPECT_EQ(r.Out,
            "one\ntwo words\nWelcome to the qorRCON demo server\n"
            "online | warning | info | underlined plain\n");
  EXPECT_EQ(r.Err, "");
}

TEST_F(Qorrcon, ScriptFromStandardInput) {
  TRCONDemoServerProcess server(RCON_DEMO_SERVER, {"--source"});
  // CRLF, empty and blank lines, a long answer in three packets, a last line without a break.
  const TQorrconResult r = Run(At(server.Port()), "echo a\r\n\n  \necho b\nlong 10000\necho z");
  EXPECT_EQ(r.Exit, exOK) << r.Err;
  EXPECT_EQ(r.Out.substr(0, 15), "a\nb\nline 00000 ");
  ASSERT_EQ(r.Out.size(), 4 + 10000 + 3u);
  EXPECT_EQ(r.Out.substr(4 + 10000), "\nz\n");
  EXPECT_EQ(r.Out.find("\n\n"), std::string::npos) << "a blank line at a join";

  // Many lines, read ahead in blocks: every answer, in order.
  std::string script, expected;
  for (int i = 0; i < 3000; ++i) {
    script += "echo " + std::to_string(i) + "\n";
    expected += std::to_string(i) + "\n";
  }
  const TQorrconResult many = Run(At(server.Port()), script);
  EXPECT_EQ(many.Exit, exOK) << many.Err;
  EXPECT_EQ(many.Out, expected);
}

TEST_F(Qorrcon, JsonRawAndSilent) {
  const std::string full(4096, 'x');
  TRCONTestServer server([&](TPeer& peer) {
    if (!Authenticate(peer)) return;
    TWirePacket cmd;
    // The answer in three packets, the first trickling in, then the fence's reply.
    if (!ReadCommand(peer, cmd)) return;
    const TBytes first = Packet(cmd.ID, 0, full);
    peer.SendByteByByte(TBytes(first.begin(), first.begin() + 20));
    peer.Send(Cat({TBytes(first.begin() + 20, first.end()), Packet(cmd.ID, 0, full),
                   Packet(cmd.ID, 0, "\"end\"\n")}));
    peer.Send(Packet(TqorRCON_AnswerAssembler::FenceID(cmd.ID), 0, "Unknown request 0"));
    peer.WaitClosed();
  });
  const TQorrconResult j = Run(At(server.Port(), {"--json", "split"}));
  EXPECT_EQ(j.Exit, exOK) << j.Err;
  const std::string expected =
      "{\"command\":\"split\",\"answer\":\"" + full + full + "\\\"end\\\"\\n\",\"packets\":3,";
  EXPECT_EQ(j.Out.substr(0, expected.size()), expected);
  EXPECT_NE(j.Out.find("\"milliseconds\":"), std::string::npos);
  EXPECT_EQ(j.Out.back(), '\n');

  // Raw: no fence goes out, every packet shows as it came.
  TRCONTestServer rawServer([&](TPeer& peer) {
    if (!Authenticate(peer)) return;
    TWirePacket cmd;
    if (!peer.Receive(cmd) || cmd.Type != 2) return;
    const std::string second =
        "\xC2\xA7"
        "csecond";
    peer.Send(Cat({Packet(cmd.ID, 0, full), Packet(cmd.ID, 0, second)}));
    TWirePacket next;
    if (!peer.Receive(next) || next.Type != 2 || next.Body != "again") return;
    peer.Send(Packet(next.ID, 0, "third"));
    peer.WaitClosed();
  });
  const TQorrconResult raw = Run(At(rawServer.Port(), {"-r", "one", "again"}));
  EXPECT_EQ(raw.Exit, exOK) << raw.Err;
  EXPECT_EQ(raw.Out, full + "\n\xC2\xA7" + "csecond\nthird\n");

  TRCONDemoServerProcess demo(RCON_DEMO_SERVER);
  const TQorrconResult silent = Run(At(demo.Port(), {"-s", "help", "echo x"}));
  EXPECT_EQ(silent.Exit, exOK);
  EXPECT_EQ(silent.Out, "");
}

TEST_F(Qorrcon, ExitCodes) {
  TRCONDemoServerProcess demo(RCON_DEMO_SERVER);
  // Authentication refused.
  Q.SetEnv("QORRCON_PASSWORD", "wrong");
  const TQorrconResult refused = Run({"-P", std::to_string(demo.Port()), "help"});
  EXPECT_EQ(refused.Exit, exAuthentication);
  EXPECT_NE(refused.Err.find("not authenticated"), std::string::npos) << refused.Err;
  Q.SetEnv("QORRCON_PASSWORD", "zulu");

  // Connection failure, in the transport's own words.
  const TQorrconResult closed = Run({"-P", std::to_string(ClosedPort()), "help"});
  EXPECT_EQ(closed.Exit, exConnection);
  EXPECT_NE(closed.Err.find("Connection refused."), std::string::npos) << closed.Err;

  // Usage errors, and no password without a terminal to ask on.
  EXPECT_EQ(Run({"--bogus"}).Exit, exUsage);
  Q.SetEnv("QORRCON_PASSWORD", "");
  const TQorrconResult noPassword = Run({"-P", std::to_string(demo.Port()), "help"});
  EXPECT_EQ(noPassword.Exit, exUsage);
  EXPECT_NE(noPassword.Err.find("no password"), std::string::npos) << noPassword.Err;

  // A password on the command line works, with a warning.
  const TQorrconResult visible = Run({"-P", std::to_string(demo.Port()), "-p", "zulu", "echo"});
  EXPECT_EQ(visible.Exit, exOK);
  EXPECT_NE(visible.Err.find("warning"), std::string::npos);

  // --version and --help.
  const TQorrconResult version = Run({"--version"});
  EXPECT_EQ(version.Exit, exOK);
  EXPECT_EQ(version.Out.rfind("qorrcon ", 0), 0u);
  EXPECT_EQ(Run({"--help"}).Exit, exOK);
}

TEST_F(Qorrcon, NoAnswerWithinTheTimeOut) {
  // A server that takes the command and never answers.
  TRCONTestServer silent([](TPeer& peer) {
    TWirePacket cmd;
    if (Authenticate(peer) && ReadCommand(peer, cmd)) peer.WaitClosed();
  });
  const auto start = Clock::now();
  const TQorrconResult r = Run(At(silent.Port(), {"--answer-timeout", "0.3", "stuck", "next"}));
  EXPECT_EQ(r.Exit, exNoAnswer);
  EXPECT_NE(r.Err.find("no answer to \"stuck\" after 0.3 s"), std::string::npos) << r.Err;
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  // One that never answers the authentication.
  TRCONTestServer mute([](TPeer& peer) { peer.WaitClosed(); });
  const TQorrconResult a = Run(At(mute.Port(), {"--answer-timeout", "0.2", "help"}));
  EXPECT_EQ(a.Exit, exNoAnswer);
  EXPECT_NE(a.Err.find("no answer to the authentication"), std::string::npos) << a.Err;
}

TEST_F(Qorrcon, ServerThatClosesInTheMiddle) {
  // Half a packet, then the close: the command's answer never came.
  TRCONTestServer halfway([](TPeer& peer) {
    TWirePacket cmd;
    if (!Authenticate(peer) || !ReadCommand(peer, cmd)) return;
    const TBytes p = Packet(cmd.ID, 0, "cut short");
    peer.Send(TBytes(p.begin(), p.begin() + 15));
    peer.Close();
    peer.WaitClosed();
  });
  const TQorrconResult r = Run(At(halfway.Port(), {"help"}));
  EXPECT_EQ(r.Exit, exConnection);
  EXPECT_NE(r.Err.find("Connection Closed Gracefully."), std::string::npos) << r.Err;

  // A reset in the middle of a script.
  TRCONTestServer reset([](TPeer& peer) {
    TWirePacket cmd;
    if (!Authenticate(peer) || !ReadCommand(peer, cmd)) return;
    Answer(peer, cmd, "first");
    if (!ReadCommand(peer, cmd)) return;
    peer.Reset();
  });
  const TQorrconResult s = Run(At(reset.Port()), "one\ntwo\nthree\n");
  EXPECT_EQ(s.Exit, exConnection);
  EXPECT_EQ(s.Out, "first\n");
  EXPECT_FALSE(s.Err.empty());

  // A server that answers and closes (Minecraft's "stop"): the answer counts; the close is a
  // failure only when commands were left.
  TRCONDemoServerProcess demo(RCON_DEMO_SERVER);
  const TQorrconResult quit = Run(At(demo.Port()), "echo x\nquit\n");
  EXPECT_EQ(quit.Exit, exOK) << quit.Err;
  EXPECT_EQ(quit.Out, "x\nBye.\n");
  const TQorrconResult more = Run(At(demo.Port(), {"echo x", "quit", "echo y"}));
  EXPECT_EQ(more.Exit, exConnection);
  EXPECT_EQ(more.Out, "x\nBye.\n");
  EXPECT_NE(more.Err.find("Connection Closed Gracefully."), std::string::npos) << more.Err;
}

TEST_F(Qorrcon, IPv6AddressAndConnectTimeOut) {
  TRCONTestServer v6(
      [](TPeer& peer) {
        TWirePacket cmd;
        if (!Authenticate(peer) || !ReadCommand(peer, cmd)) return;
        Answer(peer, cmd, "over v6");
        peer.WaitClosed();
      },
      true);
  if (v6.Valid()) {
    const TQorrconResult r = Run(
        {"-H", "[::1]:" + std::to_string(v6.Port()), "--password-file", PasswordFile, "status"});
    EXPECT_EQ(r.Exit, exOK) << r.Err;
    EXPECT_EQ(r.Out, "over v6\n");
  }
  TSilentPeer silent;
  if (!silent.Valid()) GTEST_SKIP() << "this sandbox answers every loopback connect";
  const TQorrconResult r = Run(At(silent.Port(), {"--connect-timeout", "0.3", "help"}));
  EXPECT_EQ(r.Exit, exConnection);
  EXPECT_NE(r.Err.find("Connect timed out."), std::string::npos) << r.Err;
}

TEST_F(Qorrcon, WaitBetweenCommands) {
  std::atomic<int64_t> gapMs{-1};
  TRCONTestServer server([&](TPeer& peer) {
    TWirePacket cmd;
    if (!Authenticate(peer) || !ReadCommand(peer, cmd)) return;
    Answer(peer, cmd, "one");
    const auto answered = Clock::now();
    if (!ReadCommand(peer, cmd)) return;
    gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answered).count();
    Answer(peer, cmd, "two");
    peer.WaitClosed();
  });
  const TQorrconResult r = Run(At(server.Port(), {"-w", "0.4", "a", "b"}));
  EXPECT_EQ(r.Exit, exOK) << r.Err;
  EXPECT_EQ(r.Out, "one\ntwo\n");
  EXPECT_GE(gapMs.load(), 400);
}

TEST_F(Qorrcon, SavedServerFromTheWindowsFile) {
  TRCONDemoServerProcess demo(RCON_DEMO_SERVER);
  Q.Home().Write("config/qorRCON/qorRCON.ini",
                 "[servers]\n1\\name=\"demo, local\"\n1\\host=127.0.0.1\n1\\port=" +
                     std::to_string(demo.Port()) + "\n1\\connectTimeout=3000\nsize=1\n");
  Q.SetEnv("QORRCON_PASSWORD", "zulu");
  const TQorrconResult r = Run({"--server", "demo, local", "echo saved"});
  EXPECT_EQ(r.Exit, exOK) << r.Err;
  EXPECT_EQ(r.Out, "saved\n");
  const TQorrconResult missing = Run({"--server", "nowhere", "echo"});
  EXPECT_EQ(missing.Exit, exUsage);
  EXPECT_NE(missing.Err.find("no saved server named \"nowhere\""), std::string::npos);
}

TEST_F(Qorrcon, ThroughASocksProxy) {
  const std::string missing = MissingProgram(ProgramsOf("microsocks"));
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
  TRCONDemoServerProcess demo(RCON_DEMO_SERVER);
  auto proxy = StartProxyPeer("microsocks", "alice", "s3cret");
  const std::string url = "socks5://alice:s3cret@127.0.0.1:" + std::to_string(proxy->Port);
  const TQorrconResult r = Run(At(demo.Port(), {"--proxy", url, "echo proxied", "long 5000"}));
  EXPECT_EQ(r.Exit, exOK) << r.Err;
  EXPECT_EQ(r.Out.substr(0, 9), "proxied\nl");
  EXPECT_EQ(r.Out.size(), 8 + 5000 + 1u);
  const TQorrconResult bad =
      Run(At(demo.Port(),
             {"--proxy", "socks5://alice:wrong@127.0.0.1:" + std::to_string(proxy->Port), "echo"}));
  EXPECT_EQ(bad.Exit, exConnection);
  EXPECT_FALSE(bad.Err.empty());
}

}  // namespace
