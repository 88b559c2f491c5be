/*
 * Runs a throwaway HTTPS server process for tests. The constructor builds a CA and a server
 * certificate in memory and writes them, with a generated config, into a private temporary prefix.
 * It then picks a kernel-chosen port, spawns the binary in the foreground and probes the port
 * until it accepts connections, retrying with a new port when that fails. The child's pid and the
 * confirmed port are the state the rest of the class reads: Available() looks only at the port,
 * Stop() uses the pid, and the destructor stops the child before deleting the prefix. The
 * certificates must exist before the first launch because the config names their files.
 */
#pragma once
// A real HTTPS server for tests: nginx from Debian (/usr/sbin/nginx), started
// on 127.0.0.1 with an ephemeral port and HTTP/2, its whole prefix (config,
// pid, logs, temporary paths, document root) in a fresh temporary folder, and
// a certificate for 127.0.0.1 and "localhost" signed by a throwaway CA made
// here with OpenSSL. The dav module accepts PUT, DELETE, MKCOL, COPY and MOVE
// under the document root; autoindex is off. The server stops when the object
// goes away.
//
//   qova_test::NginxServer nginx;
//   if (!nginx.Available()) GTEST_SKIP() << nginx.SkipReason();
//   std::string url = nginx.BaseUrl() + "/file.bin";  // https://127.0.0.1:<port>
//   // trust nginx.CaFile() (a PEM file), put files under nginx.Root()
//
// The access log (AccessLog()) has one line per request: the connection
// number, the status and the request line, so tests can count connections.
//
// `extraServerConfig` is inserted into the server block (locations, headers).
// ThrowawayCa writes another CA certificate, for tests that need an anchor
// that does not cover the server.
//
// Thread safety: construct and destroy on one thread; the accessors are const.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessSupport.h"

// posix_spawn takes the environment explicitly, so the child inherits the test process's
// environment through this pointer.
extern char** environ;

namespace qova_test {

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // When the binary is missing, the constructor returns early with prefix_ empty and port_ 0.
  // Available() is then false and the destructor deletes nothing.
  explicit NginxServer(const std::string& extraServerConfig = std::string()) {
    if (::access(kBinary, X_OK) != 0) {
      skipReason_ = std::string("nginx is not installed at ") + kBinary +
                    " (scripts/install-deps.sh installs the Debian package)";
      return;
    }
    char pattern[] = "/tmp/qova_nginx_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable. An exception here
    // escapes the constructor instead of becoming a skip reason.
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    prefix_ = pattern;
    namespace fs = std::filesystem;
    // logs holds the pid and both logs, tmp holds the temp-path directories the config names, and
    // root is the document root that tests fill.
    for (const char* sub : {"logs", "tmp", "root"}) fs::create_directories(prefix_ / sub);
    MakeCertificates();
    // The loop ends on the first launch that answers on its port, because pid_ then stays
    // positive. A failed attempt resets pid_ to -1 through Stop or WaitListening. An attempt where
    // FreePort fails still counts toward the 20.
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
      const int port = FreePort();
      if (port <= 0) continue;
      // The config is rewritten on each attempt because the listen port is baked into it.
      WriteConfig(port, extraServerConfig);
      if (Launch() && WaitListening(port)) {
        port_ = port;
      } else {
        // This kills and reaps a child that is still running but never answered, so the next
        // attempt starts with no leftover process.
        Stop();
      }
    }
    // The error log is appended to the reason so a skipped test shows why nginx refused to start,
    // for example a port already taken.
    if (port_ == 0) skipReason_ = "nginx did not start: " + ErrorLog();
  }

  ~NginxServer() {
    // The child is stopped before its prefix is removed, so nginx is not writing logs into a
    // directory being deleted.
    Stop();
    if (!prefix_.empty()) {
      // The error_code overload keeps remove_all from throwing inside a destructor.
      std::error_code ignored;
      std::filesystem::remove_all(prefix_, ignored);
    }
  }

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool Available() const { return port_ != 0; }
  const std::string& SkipReason() const { return skipReason_; }
  int Port() const { return port_; }
  // This yields a URL with port 0 when the server is not available, so callers check Available()
  // first.
  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string CaFile() const { return (prefix_ / "ca.pem").string(); }
  std::filesystem::path Root() const { return prefix_ / "root"; }
  // Each log read returns the file's current contents, or an empty string when nginx has not
  // created the file yet.
  std::string ErrorLog() const { return ReadFile(prefix_ / "logs" / "error.log"); }
  std::string AccessLog() const { return ReadFile(prefix_ / "logs" / "access.log"); }

  // Writes a self-signed CA certificate (which signs nothing here) to `path`.
  static void ThrowawayCa(const std::string& path, const std::string& name) {
    // Passing the same key as subject key and signer, with no issuer, makes MakeCert produce a
    // self-signed CA certificate. It gets no subject alternative names or serverAuth usage, so it
    // cannot validate the server.
    EvpKey key(EVP_EC_gen("P-256"));
    Cert ca(MakeCert(key.get(), key.get(), nullptr, name.c_str(), true));
    WritePem(path, ca.get());
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  using EvpKey = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  // This builds one v3 extension from its text form and appends it to `cert`. For a self-signed
  // certificate, `cert` stands in as its own issuer in the context.
  static void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // Extensions like "hash" and "keyid:always" are computed from the context. The subject key
    // identifier needs cert's public key, and the authority key identifier needs the issuer's
    // subject key identifier, which MakeCert always adds.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    // X509_add_ext stores its own copy, so the temporary extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // This returns a new certificate that the caller owns and wraps in Cert. With `issuer` null it
  // is self-signed, using `name` as both subject and issuer; otherwise it is a leaf signed by
  // `signer` under the issuer's subject name.
  static X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* name, bool ca) {
    X509* cert = X509_new();
    // The version field is zero-based, so 2 denotes an X.509 v3 certificate, which the extensions
    // below require.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // The validity window starts an hour in the past, which allows for clock differences, and ends
    // 30 days ahead (30 × 86400 = 2,592,000 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    // The public key must be set before AddExtension, because the subject key identifier hash is
    // taken from it.
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
    AddExtension(cert, issuer, NID_basic_constraints,
                 ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert, issuer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(cert, issuer, NID_subject_key_identifier, "hash");
    if (issuer) {
      AddExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
      AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
      AddExtension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    if (!X509_sign(cert, signer, EVP_sha256()))
      throw std::runtime_error("certificate signing failed");
    return cert;
  }

  static void WritePem(const std::string& path, X509* cert) {
    // Mode "w" truncates, so an existing file at `path` is replaced.
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(out, cert);
    std::fclose(out);
  }

  void MakeCertificates() {
    // The CA key signs both the CA certificate itself and the server certificate. Only the CA
    // certificate and the server key and certificate reach disk; the CA key is freed when this
    // method returns.
    EvpKey caKey(EVP_EC_gen("P-256"));
    Cert ca(MakeCert(caKey.get(), caKey.get(), nullptr, "QOVA test CA", true));
    EvpKey serverKey(EVP_EC_gen("P-256"));
    Cert server(MakeCert(serverKey.get(), caKey.get(), ca.get(), "127.0.0.1", false));
    // CaFile() derives its path from prefix_, so this depends on the constructor having set
    // prefix_ first.
    WritePem(CaFile(), ca.get());
    WritePem((prefix_ / "server.pem").string(), server.get());
    std::FILE* out = std::fopen((prefix_ / "server.key").c_str(), "w");
    if (!out) throw std::runtime_error("cannot write the server key");
    // The key is written without a cipher or passphrase, so nginx can load it non-interactively.
    PEM_write_PrivateKey(out, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
  }

  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. The
  // socket is closed before nginx binds, so another process can take the port in between, which is
  // why the constructor retries. It returns -1 when no socket or port could be had.
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
  }

  void WriteConfig(int port, const std::string& extra) const {
    const std::string p = prefix_.string();
    std::ostringstream conf;
    // With daemon and master_process both off, nginx serves from the very process posix_spawn
    // started. The pid held in pid_ is therefore the one Stop signals and reaps.
    conf << "daemon off;\nmaster_process off;\npid " << p << "/logs/nginx.pid;\n"
         << "error_log " << p << "/logs/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format qova '$connection $status \"$request\"';\n"
         << "  access_log " << p << "/logs/access.log qova;\n"
         << "  client_body_temp_path " << p << "/tmp/body;\n"
         << "  proxy_temp_path " << p << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << p << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << " ssl http2;\n"
         << "    ssl_certificate " << p << "/server.pem;\n"
         << "    ssl_certificate_key " << p << "/server.key;\n"
         << "    root " << p << "/root;\n"
         << "    autoindex off;\n"
         << "    client_max_body_size 0;\n"
         << "    dav_methods PUT DELETE MKCOL COPY MOVE;\n"
         << "    create_full_put_path on;\n"
         << "    dav_access user:rw group:r all:r;\n"
         << extra << "\n"
         << "  }\n"
         << "}\n";
    // The temporary ofstream is flushed and closed at the end of the statement, before Launch
    // reads the file.
    std::ofstream(prefix_ / "nginx.conf") << conf.str();
  }

  bool Launch() {
    const std::string p = prefix_.string();
    // -p sets the prefix (with a trailing slash) and -c sets the config. -e sends startup errors,
    // including those before the config is read, to the same error.log that ErrorLog() reads.
    const std::string conf = p + "/nginx.conf";
    const std::string errorLog = p + "/logs/error.log";
    const std::string output = p + "/logs/stderr.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr are appended to stderr.log, so output from every attempt is
    // kept rather than mixed into the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::vector<std::string> args = {kBinary, "-p", p + "/", "-c", conf, "-e", errorLog};
    std::vector<char*> argv;
    // posix_spawn wants mutable char pointers, so argv points into the strings of `args`. `args`
    // must outlive the spawn call.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // On spawn failure pid_ stays -1, so the constructor's Stop() does nothing.
    if (rc != 0) return false;
    pid_ = pid;
    return true;
  }

  bool WaitListening(int port) {
    // Probes run every 20 ms for up to 10 seconds, about 500 attempts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The exit check comes before each probe so a child that died, for example because its port
      // was taken, is reaped and reported at once rather than after the deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited: the port was taken or the config failed
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      // A successful TCP connect shows nginx is listening. The probe does no TLS handshake and
      // closes right away.
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The deadline passed while the child still runs; the constructor then calls Stop to kill it.
    return false;
  }

  void Stop() {
    // The guard makes repeated calls, and calls when no child was started, do nothing.
    if (pid_ <= 0) return;
    // StopChild sends SIGTERM, waits up to 5 seconds, then sends SIGKILL and reaps the child.
    StopChild(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // prefix_ is empty when the binary was missing, since no folder was made.
  std::filesystem::path prefix_;
  std::string skipReason_;
  // pid_ is -1 whenever no live child is held.
  pid_t pid_ = -1;
  // port_ stays 0 until a launch is confirmed listening; Available() reads it.
  int port_ = 0;
};

}  // namespace qova_test
