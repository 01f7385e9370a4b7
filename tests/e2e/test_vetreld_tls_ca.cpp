// vetreld --make-ca and the check of the authority in vetreld -t: the files and their modes, what
// OpenSSL itself reads in the certificate, an authority that is never replaced, a key that others
// can read refused, and the key's bytes in no output and no log.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processes.h"
#include "test_support.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::read_file;
using vetrel::test::write_file;

// The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a directory with
// mode 02700 would not pass for 0700. If stat fails, the test is marked failed and the zeroed
// struct makes the result 0.
mode_t mode_of(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Takes the arguments without the program name, which find_program supplies as the first element.
// The caller must have made sure that openssl is installed.
RunResult run_openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> command{find_program("openssl")};
    command.insert(command.end(), args.begin(), args.end());
    return run_to_end(command, 30s);
}

// The base64 lines of a PEM key: none may show up anywhere but in the key file.
std::vector<std::string> key_lines(const std::string &pem)
{
    std::vector<std::string> lines;
    std::istringstream in(pem);
    // The BEGIN and END lines are left out, as they hold no key bytes. Empty lines must go too:
    // find("") matches at position 0 of any text, so one of them would fail every later check.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && !line.starts_with("-----"))
            lines.push_back(line);
    return lines;
}

// Each line is searched for on its own, so a leak of a single whole line is caught even without
// the PEM header. A failure prints positions and the name of the output, not the key line itself.
void expect_no_key_in(const std::string &text, const std::vector<std::string> &lines,
                      const std::string &where)
{
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << where;
    for (const std::string &line : lines)
        EXPECT_EQ(text.find(line), std::string::npos) << where << " shows the key";
}

TEST(VetreldMakeCa, MakesAPrivateAuthorityThatTheCheckTakesAndNeverReplaces)
{
    if (find_program("openssl").empty())
        GTEST_SKIP() << "needs the openssl program (scripts/setup installs it)";
    TempDir dir("vetrel-ca");
    const std::string config = dir.path() + "/vetreld.conf";
    const std::string ca_dir = dir.path() + "/state/ca";
    const std::string certificate = ca_dir + "/vetrel-ca.crt";
    const std::string key = ca_dir + "/vetrel-ca.key";
    std::filesystem::create_directories(dir.path() + "/root");
    // These paths are relative, while --make-ca below gets the absolute ca_dir; the later -t runs
    // must find the same files through them.
    write_file(config, "vetrel_root = root\n"
                       "tls_ca_cert = state/ca/vetrel-ca.crt\n"
                       "tls_ca_key = state/ca/vetrel-ca.key\n");
    // Gathers what each run prints, because the key lines to search for are known only once the
    // key has been made.
    std::vector<std::string> outputs;

    // Neither state nor state/ca exists yet, so the command has to create both levels.
    RunResult made = run_vetreld({"-c", config, "-o", "tls_ca_name=Example School CA",
                                  "--make-ca", ca_dir});
    ASSERT_EQ(made.status, 0) << made.err;
    outputs.push_back(made.out + made.err);
    EXPECT_EQ(mode_of(ca_dir), 0700u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(certificate), 0644u);
    for (const std::string &expected :
         {"certificate: " + certificate + "\n", "key:         " + key + " (mode 0600",
          "    tls_ca_cert = " + certificate + "\n", "    tls_ca_key = " + key + "\n",
          std::string("    tls_inspect = 1\n"),
          "    cp " + certificate + " /usr/local/share/ca-certificates/vetrel-ca.crt && "
                                  "update-ca-certificates\n",
          "    certutil -d sql:$HOME/.pki/nssdb -A -t \"C,,\" -n 'Example School CA' -i " +
              certificate + "\n",
          std::string("Firefox: Settings > Privacy & Security > Certificates")})
        EXPECT_NE(made.out.find(expected), std::string::npos) << expected << "\n" << made.out;

    // OpenSSL reads the same certificate and fingerprint that vetreld printed.
    RunResult text = run_openssl({"x509", "-in", certificate, "-noout", "-text"});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char *expected : {"Subject: CN = Example School CA",
                                 "Issuer: CN = Example School CA",
                                 "X509v3 Basic Constraints: critical", "CA:TRUE, pathlen:0",
                                 "X509v3 Key Usage: critical", "Certificate Sign, CRL Sign",
                                 "X509v3 Subject Key Identifier", "ecdsa-with-SHA256"})
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    RunResult fingerprint = run_openssl({"x509", "-in", certificate, "-noout", "-fingerprint",
                                         "-sha256"});
    ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
    // Keeps what follows the '=', including the newline, so the match below also requires the
    // printed fingerprint to end its line. Without a '=', npos + 1 wraps to 0 and the whole output
    // is searched for.
    const std::string printed = fingerprint.out.substr(fingerprint.out.find('=') + 1);
    EXPECT_NE(made.out.find("SHA-256 fingerprint: " + printed), std::string::npos)
        << printed << made.out;

    const std::string key_pem = read_file(key);
    const std::vector<std::string> secret = key_lines(key_pem);
    // With no key lines the search at the end would pass without testing anything.
    ASSERT_FALSE(secret.empty());
    // The key was read before this second run, so the comparison below shows that the refusal left
    // its bytes unchanged.
    RunResult again = run_vetreld({"-c", config, "--make-ca", ca_dir});
    outputs.push_back(again.out + again.err);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find(key + " exists already"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(key), key_pem);

    // The config file does not turn inspection on, so the option does. The expected "20" is just
    // the start of the expiry year.
    RunResult check = run_vetreld({"-t", "-c", config, "-o", "tls_inspect=1"});
    outputs.push_back(check.out + check.err);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("TLS inspection: CA CN=Example School CA valid until 20"),
              std::string::npos) << check.out;
    EXPECT_TRUE(check.out.ends_with("configuration OK\n")) << check.out;

    // A daemon with inspection on logs at its most detailed level: still no byte of the key.
    Vetreld daemon({"tls_inspect = 1", "tls_ca_cert = " + certificate, "tls_ca_key = " + key});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    // Stopping comes before the log is read, so messages written at shutdown are searched as well.
    daemon.stop();
    outputs.push_back(daemon.debug_log() + daemon.stderr_text());

    // Only the mode changes, so the refusal can't come from the key's content. This must follow
    // the check and the daemon run, which both need the key accepted.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    RunResult exposed = run_vetreld({"-t", "-c", config, "-o", "tls_inspect=1"});
    outputs.push_back(exposed.out + exposed.err);
    EXPECT_EQ(exposed.status, 1);
    EXPECT_NE(exposed.err.find(config + ": tls_inspect: the CA key " + key +
                               " is open to group or others (mode 0644): chmod 600 it"),
              std::string::npos) << exposed.err;
    EXPECT_EQ(exposed.out.find("configuration OK"), std::string::npos) << exposed.out;

    // The index follows the order of the runs: 0 is the creation, 1 the refused repeat, 2 the
    // check, 3 the daemon, 4 the exposed key.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        expect_no_key_in(outputs[i], secret, "output " + std::to_string(i));
}

// The empty value after "tls_ca_name=" has length 0, just below the allowed 1 to 64. The last
// check requires that the refusal leaves no directory behind.
TEST(VetreldMakeCa, RefusesANameNoCertificateCanCarry)
{
    TempDir dir("vetrel-ca");
    const std::string config = dir.path() + "/vetreld.conf";
    write_file(config, "");
    RunResult made = run_vetreld({"-c", config, "-o", "tls_ca_name=", "--make-ca",
                                  dir.path() + "/ca"});
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("--make-ca: tls_ca_name: the CA's name must have 1 to 64 characters"),
              std::string::npos) << made.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ca"));
}

}  // namespace
