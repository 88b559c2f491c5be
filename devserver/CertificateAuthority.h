#pragma once
// The throwaway certificate authority of a data folder: a CA certificate that
// clients trust (ca.pem) and the server certificate for localhost, 127.0.0.1
// and ::1 that it signed (server.pem), each with its key in a 0600 file.

#include <string>

namespace devserver {

struct ServerCertificate {
  std::string caFile;           // <dir>/ca.pem: the trust anchor to hand to clients
  std::string certificateFile;  // <dir>/server.pem: server certificate, then the CA certificate
  std::string keyFile;          // <dir>/server-key.pem (0600)
};

// Creates the CA and the server certificate in `dir` on first use and reuses
// them afterwards (all four files present). Throws std::runtime_error when
// OpenSSL or the file system fails. Not thread-safe: call once at start-up.
ServerCertificate EnsureServerCertificate(const std::string& dir);

}  // namespace devserver
