// qova-devserver: start-up and shutdown. See --help.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "CertificateAuthority.h"
#include "DevHttpServer.h"
#include "FaultInjector.h"
#include "IdentityService.h"
#include "ServerOptions.h"
#include "SyncService.h"

namespace {

// Creates `dir` (and missing parents) and makes it private to this user.
void MakePrivateFolder(const std::string& dir) {
  // Walks each '/' in turn and creates every prefix: "/srv/data" creates "/srv" and then
  // "/srv/data". Searching from pos + 1 skips a leading slash, and the last pass, with pos at
  // npos, takes the whole path.
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + partial + ": " + std::strerror(errno));
  }
  // Only the final folder is made private here; mkdir's 0700 is narrowed by the umask, but chmod
  // is not.
  if (::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("cannot protect " + dir + ": " + std::strerror(errno));
}

std::string Absolute(const std::string& path) {
  // A relative path is joined to the working folder as it stands, without resolving "..".
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) throw std::runtime_error("cannot read the working folder");
  return std::string(cwd) + "/" + path;
}

int Run(devserver::ServerOptions options) {
  // SIGINT and SIGTERM are taken by sigwait below, in this thread only: block
  // them before any thread starts so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  options.dataDir = Absolute(options.dataDir);
  while (options.dataDir.size() > 1 && options.dataDir.back() == '/') options.dataDir.pop_back();
  options.sync.dataDir = options.dataDir;
  MakePrivateFolder(options.dataDir);

  std::unique_ptr<devserver::ServerCertificate> certificate;
  // With plain set no certificate is made, and the server gets null.
  if (!options.plain)
    certificate = std::make_unique<devserver::ServerCertificate>(
        devserver::EnsureServerCertificate(options.dataDir));
  devserver::IdentityService identity(options.dataDir + "/identity.db", options.users,
                                      options.tokenLifetimeSeconds);
  std::unique_ptr<devserver::FaultInjector> faults;
  if (options.sync.faultInjection) faults = std::make_unique<devserver::FaultInjector>();
  auto sync = std::make_unique<devserver::SyncService>(options.sync);

  devserver::DevHttpServer server(options, identity, *sync, faults.get(), certificate.get());
  server.Start();
  {
    // Written after Start so the file holds the URL the running server reports; trunc replaces the
    // URL left by an earlier run.
    std::ofstream url(options.dataDir + "/url", std::ios::trunc);
    url << server.BaseUrl() << "\n";
  }
  std::printf("listening on %s\n", server.BaseUrl().c_str());
  if (certificate) std::printf("CA certificate: %s\n", certificate->caFile.c_str());
  std::fflush(stdout);

  int signal = 0;
  // Blocks this thread until SIGINT or SIGTERM arrives; both were blocked above so that only this
  // call takes them.
  sigwait(&stopSignals, &signal);
  std::printf("stopping on signal %d\n", signal);
  std::fflush(stdout);

  // New connections stop first, so no request arrives after the held long polls are answered.
  server.StopAccepting();
  sync->Shutdown();  // answers the long polls it holds
  server.Stop();
  sync.reset();  // before the server, whose connections its last answers reach
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::ServerOptions options;
  std::string error;
  if (!devserver::ParseServerOptions(argc, argv, options, error)) {
    // The parser reports --help as the error "help": usage goes to stdout with status 0. Other
    // option errors exit with 2, and start-up failures thrown from Run exit with 1.
    if (error == "help") {
      std::fputs(devserver::ServerUsage(), stdout);
      return 0;
    }
    std::fprintf(stderr, "qova-devserver: %s\n\n%s", error.c_str(), devserver::ServerUsage());
    return 2;
  }
  try {
    return Run(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qova-devserver: %s\n", e.what());
    return 1;
  }
}
