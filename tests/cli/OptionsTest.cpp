// The command line, the saved servers' file and the output forms, without a process.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/qorCLI_Options.h"
#include "cli/qorCLI_Output.h"
#include "cli/qorCLI_SavedServers.h"
#include "tests/support/ProxyPeers.h"

namespace {

// Parses aArgs with a clean environment (and aEnv set for the call).
struct TParse {
  TqorCLI_Parsed Result;
  std::string Out, Err;
  TParse(std::vector<const char*> aArgs,
         const std::vector<std::pair<const char*, const char*>>& aEnv = {}) {
    for (const char* n : {"QORRCON_PASSWORD", "MCRCON_PASS", "MCRCON_HOST", "MCRCON_PORT"})
      unsetenv(n);
    for (const auto& [n, v] : aEnv) setenv(n, v, 1);
    aArgs.insert(aArgs.begin(), "qorrcon");
    std::ostringstream out, err;
    Result = ParseCommandLine(int(aArgs.size()), aArgs.data(), out, err);
    for (const auto& [n, v] : aEnv) unsetenv(n);
    Out = out.str();
    Err = err.str();
  }
  const TqorCLI_Settings& S() const { return *Result.Settings; }
};

TEST(CLIOptions, McrconSpellingsAndDefaults) {
  TParse p({"-H", "example.org", "-P", "27015", "-p", "pw", "-s", "-c", "-t", "-w", "1.5", "say hi",
            "list"});
  ASSERT_TRUE(p.Result.Settings) << p.Err;
  EXPECT_EQ(p.S().Host, "example.org");
  EXPECT_EQ(p.S().Port, 27015);
  EXPECT_EQ(p.S().Password, "pw");
  EXPECT_TRUE(p.S().PasswordOnCommandLine);
  EXPECT_TRUE(p.S().Silent && p.S().NoColour && p.S().Interactive);
  EXPECT_DOUBLE_EQ(p.S().WaitSeconds, 1.5);
  EXPECT_EQ(p.S().Commands, (std::vector<std::string>{"say hi", "list"}));

  TParse d({"help"});
  ASSERT_TRUE(d.Result.Settings);
  EXPECT_EQ(d.S().Host, "localhost");
  EXPECT_EQ(d.S().Port, 25575);
  EXPECT_FALSE(d.S().Password);  // asked for later (file, environment, prompt)
  EXPECT_DOUBLE_EQ(d.S().ConnectTimeout, 10);
  EXPECT_DOUBLE_EQ(d.S().AnswerTimeout, 10);
  EXPECT_FALSE(d.S().Raw || d.S().Json || d.S().TLS.Enabled || d.S().Proxy.Enabled);

  TParse m({"x"}, {{"MCRCON_HOST", "mc.local"}, {"MCRCON_PORT", "25566"}, {"MCRCON_PASS", "m"}});
  ASSERT_TRUE(m.Result.Settings);
  EXPECT_EQ(m.S().Host, "mc.local");
  EXPECT_EQ(m.S().Port, 25566);
  EXPECT_EQ(m.S().Password, "m");
}

TEST(CLIOptions, HostWithPort) {
  std::string host, error;
  int port = 1;
  EXPECT_TRUE(SplitHostPort("a.example:1234", host, port, error));
  EXPECT_EQ(host, "a.example");
  EXPECT_EQ(port, 1234);
  EXPECT_TRUE(SplitHostPort("[::1]:27015", host, port, error));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 27015);
  port = 7;
  EXPECT_TRUE(SplitHostPort("fe80::1", host, port, error));  // bare IPv6: no port in it
  EXPECT_EQ(host, "fe80::1");
  EXPECT_EQ(port, 7);
  EXPECT_TRUE(SplitHostPort("[::1]", host, port, error));
  EXPECT_EQ(port, 7);
  for (const char* bad : {"h:0", "h:65536", "h:x", "h:", "[::1", "[::1]x"}) {
    EXPECT_FALSE(SplitHostPort(bad, host, port, error)) << bad;
  }
  // The host's port wins over -P.
  TParse p({"-P", "1", "-H", "127.0.0.1:2", "x"});
  ASSERT_TRUE(p.Result.Settings);
  EXPECT_EQ(p.S().Port, 2);
}

TEST(CLIOptions, ProxyURLs) {
  TqorCLI_Proxy p;
  std::string error;
  ASSERT_TRUE(ParseProxyURL("socks5://alice:s%40cret@127.0.0.1:1081", p, error)) << error;
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.Type, pxySocks5);
  EXPECT_EQ(p.User, "alice");
  EXPECT_EQ(p.Password, "s@cret");
  EXPECT_EQ(p.Host, "127.0.0.1");
  EXPECT_EQ(p.Port, 1081);
  ASSERT_TRUE(ParseProxyURL("socks4://bob@proxy", p, error));
  EXPECT_EQ(p.Type, pxySocks4);
  EXPECT_EQ(p.User, "bob");
  EXPECT_EQ(p.Port, 1080);
  ASSERT_TRUE(ParseProxyURL("socks4a://[::1]:9050/", p, error));
  EXPECT_EQ(p.Type, pxySocks4A);
  EXPECT_EQ(p.Host, "::1");
  ASSERT_TRUE(ParseProxyURL("http://proxy:3128", p, error));
  EXPECT_EQ(p.Type, pxyHTTP);
  EXPECT_EQ(p.Port, 3128);
  EXPECT_TRUE(p.User.empty() && p.Password.empty());
  for (const char* bad : {"proxy:1080", "ftp://proxy:21", "socks5://", "socks5://h:99999"}) {
    EXPECT_FALSE(ParseProxyURL(bad, p, error)) << bad;
  }
  TParse bad({"--proxy", "gopher://x", "cmd"});
  EXPECT_EQ(bad.Result.Exit, exUsage);
  EXPECT_NE(bad.Err.find("is not a proxy URL"), std::string::npos) << bad.Err;
}

TEST(CLIOptions, UsageErrorsHelpAndVersion) {
  for (std::vector<const char*> args :
       std::vector<std::vector<const char*>>{{"--no-such-option"},
                                             {"-P", "0", "x"},
                                             {"-P", "abc", "x"},
                                             {"-w", "-1", "x"},
                                             {"--json", "-r", "x"},
                                             {"--key", "k.pem", "x"},
                                             {"--password-file", "/nonexistent/pw", "x"},
                                             {"--connect-timeout", "soon", "x"}}) {
    TParse p(args);
    EXPECT_FALSE(p.Result.Settings) << args[0];
    EXPECT_EQ(p.Result.Exit, exUsage) << args[0];
    EXPECT_FALSE(p.Err.empty()) << args[0];
  }
  TParse help({"--help"});
  EXPECT_FALSE(help.Result.Settings);
  EXPECT_EQ(help.Result.Exit, exOK);
  for (const char* option : {"--host", "--password-file", "--proxy", "--tls", "--json", "-w"})
    EXPECT_NE(help.Out.find(option), std::string::npos) << option;
  TParse version({"-v"});
  EXPECT_EQ(version.Result.Exit, exOK);
  EXPECT_EQ(version.Out, std::string("qorrcon ") + QOR_VERSION + "\n");
}

TEST(CLIOptions, PasswordSources) {
  TTempFolder folder;
  const std::string file = folder.Write("pw", "from-file\r\nsecond line\n");
  TParse option({"-p", "from-option", "--password-file", file.c_str(), "x"},
                {{"QORRCON_PASSWORD", "from-env"}});
  EXPECT_EQ(option.S().Password, "from-option");
  TParse fromFile({"--password-file", file.c_str(), "x"}, {{"QORRCON_PASSWORD", "from-env"}});
  EXPECT_EQ(fromFile.S().Password, "from-file");
  EXPECT_FALSE(fromFile.S().PasswordOnCommandLine);
  TParse env({"x"}, {{"QORRCON_PASSWORD", "from-env"}, {"MCRCON_PASS", "mc"}});
  EXPECT_EQ(env.S().Password, "from-env");
}

TEST(CLIOptions, TLSOptionsTurnTLSOn) {
  TParse p({"--ca", "ca.pem", "x"});
  EXPECT_TRUE(p.S().TLS.Enabled);
  EXPECT_EQ(p.S().TLS.CA, "ca.pem");
  TParse q({"--verify", "--cert", "c.pem", "--key", "k.pem", "x"});
  EXPECT_TRUE(q.S().TLS.Enabled && q.S().TLS.Verify);
  EXPECT_EQ(q.S().TLS.Key, "k.pem");
}

// ---- The window's saved servers ----

TEST(CLISavedServers, UnescapesWhatQSettingsWrites) {
  EXPECT_EQ(IniUnescape("plain"), "plain");
  EXPECT_EQ(IniUnescape("  spaced  "), "spaced");
  EXPECT_EQ(IniUnescape("\"a, b; c = d\""), "a, b; c = d");
  EXPECT_EQ(IniUnescape("\" kept \""), " kept ");
  EXPECT_EQ(IniUnescape("\"say \\\"hi\\\" \\\\ back\""), "say \"hi\" \\ back");
  EXPECT_EQ(IniUnescape("line\\none\\ttab"), "line\none\ttab");
  EXPECT_EQ(IniUnescape("caf\\xe9"), "caf\xC3\xA9");
  EXPECT_EQ(IniUnescape("\\x20ac\\x31"),
            "\xE2\x82\xAC"
            "1");                                                // the next digit escaped too
  EXPECT_EQ(IniUnescape("\\xd83d\\xde00"), "\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_EQ(IniUnescape("\\0"), std::string(1, '\0'));
  EXPECT_EQ(IniUnescape("@@at"), "@at");
  EXPECT_EQ(IniUnescape("@String(text)"), "text");
  EXPECT_EQ(IniUnescape("value ; a comment"), "value");
}

TEST(CLISavedServers, ReadsTheServersArray) {
  TTempFolder folder;
  const std::string ini =
      "[General]\nsize=9\n1\\name=wrong section\n\n"
      "[servers]\n"
      "1\\name=survival\n1\\host=127.0.0.1\n1\\port=25575\n1\\proxy\\type=none\n"
      "2\\name=\"mods, \\\"east\\\"\"\n2\\host=::1\n2\\port=27015\n"
      "2\\proxy\\type=socks4a\n2\\proxy\\host=127.0.0.2\n2\\proxy\\port=9050\n"
      "2\\proxy\\user=al\\xe9\n2\\tls\\enabled=true\n2\\tls\\handler=schannel\n"
      "2\\tls\\version=tls1_2\n2\\tls\\verify=true\n2\\tls\\ca=/etc/ca.pem\n"
      "2\\tls\\cert=/c.pem\n2\\tls\\key=/k.pem\n2\\tls\\alpn=\"rcon, h2\"\n"
      "2\\log\\file=/tmp/traffic.log\n2\\throttle=64000\n2\\connectTimeout=2500\n"
      "size=2\n"
      "[other]\n3\\name=elsewhere\n";
  const std::string file = folder.Write("qorRCON.ini", ini);
  TqorCLI_Settings s;
  std::string error;
  ASSERT_TRUE(LoadSavedServer(file, "mods, \"east\"", s, error)) << error;
  EXPECT_EQ(s.Host, "::1");
  EXPECT_EQ(s.Port, 27015);
  EXPECT_TRUE(s.Proxy.Enabled);
  EXPECT_EQ(s.Proxy.Type, pxySocks4A);
  EXPECT_EQ(s.Proxy.Host, "127.0.0.2");
  EXPECT_EQ(s.Proxy.Port, 9050);
  EXPECT_EQ(s.Proxy.User, "al\xC3\xA9");
  EXPECT_TRUE(s.TLS.Enabled && s.TLS.Verify);
  EXPECT_EQ(s.TLS.Handler, iohSChannel);
  EXPECT_EQ(s.TLS.Version, tls1_2);
  EXPECT_EQ(s.TLS.CA, "/etc/ca.pem");
  EXPECT_EQ(s.TLS.Cert, "/c.pem");
  EXPECT_EQ(s.TLS.Key, "/k.pem");
  EXPECT_EQ(s.TLS.ALPN, (std::vector<std::string>{"rcon", "h2"}));
  EXPECT_EQ(s.LogFile, "/tmp/traffic.log");
  EXPECT_EQ(s.Throttle, 64000);
  EXPECT_DOUBLE_EQ(s.ConnectTimeout, 2.5);

  TqorCLI_Settings plain;
  ASSERT_TRUE(LoadSavedServer(file, "survival", plain, error));
  EXPECT_FALSE(plain.Proxy.Enabled || plain.TLS.Enabled);
  EXPECT_FALSE(LoadSavedServer(file, "wrong section", plain, error));
  EXPECT_FALSE(LoadSavedServer(file, "elsewhere", plain, error));
  EXPECT_NE(error.find("no saved server named \"elsewhere\""), std::string::npos) << error;
  EXPECT_FALSE(LoadSavedServer(folder.File("missing.ini"), "x", plain, error));

  // Through the command line: the saved values, with what the command line says on top.
  setenv("XDG_CONFIG_HOME", folder.File("cfg").c_str(), 1);
  std::filesystem::create_directories(folder.File("cfg/qorRCON"));
  folder.Write("cfg/qorRCON/qorRCON.ini", ini);
  EXPECT_EQ(SavedServersFile(), folder.File("cfg/qorRCON/qorRCON.ini"));
  TParse p({"--server", "mods, \"east\"", "-P", "1234", "--connect-timeout", "7", "x"});
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(p.Result.Settings) << p.Err;
  EXPECT_EQ(p.S().Host, "::1");
  EXPECT_EQ(p.S().Port, 1234);
  EXPECT_DOUBLE_EQ(p.S().ConnectTimeout, 7);
  EXPECT_TRUE(p.S().TLS.Enabled);
  EXPECT_EQ(p.S().Commands, std::vector<std::string>{"x"});
}

// ---- Output ----

TEST(CLIOutput, MinecraftCodes) {
  const std::string s = "\xC2\xA7";
  EXPECT_EQ(ColoursToANSI(s + "cRed " + s + "lbold" + s + "R plain"),
            "\x1b[0;91mRed \x1b[1mbold\x1b[0m plain\x1b[0m");
  EXPECT_EQ(StripColours(s + "cRed " + s + "lbold" + s + "R plain"), "Red bold plain");
  // No code: untouched, no reset; a sign without a code letter or at the end stays.
  EXPECT_EQ(ColoursToANSI("plain"), "plain");
  EXPECT_EQ(StripColours(s + "z" + s), s + "z" + s);
  EXPECT_EQ(StripColours(s + "\x10x"), s + "\x10x");
  EXPECT_EQ(ColoursToANSI(s + "6gold"), "\x1b[0;33mgold\x1b[0m");
}

TEST(CLIOutput, Json) {
  EXPECT_EQ(JsonString("a\"b\\c\n\r\t\x01\x7f \xC3\xA9"),
            "\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u007f \xC3\xA9\"");
  const std::string cmd = "list";
  EXPECT_EQ(JsonAnswer(&cmd, "x", 2, 1.5),
            "{\"command\":\"list\",\"answer\":\"x\",\"packets\":2,\"milliseconds\":1.500}");
  EXPECT_EQ(JsonAnswer(nullptr, "", 1, 0),
            "{\"command\":null,\"answer\":\"\",\"packets\":1,\"milliseconds\":0.000}");
}

}  // namespace
