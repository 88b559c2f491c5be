/*
 * Talks to the development server from outside, in two ways. Fetch runs one libcurl easy request
 * described by a Call and fills a Reply. RawExchange writes raw bytes over a plain loopback TCP
 * socket and collects whatever comes back. HeaderValue then picks one header out of the raw header
 * block that Fetch gathered, and Statuses lists the HTTP/1.1 status codes found in raw text. No
 * state is shared: each Fetch makes and frees its own curl handle, and each RawExchange opens and
 * closes its own socket.
 */
#pragma once
// Plain libcurl requests and raw TCP exchanges for the development server's
// tests.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace qova_test {

// code is the transport result. status stays 0 when no response line was read, since libcurl then
// reports a response code of 0.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;  // raw header block(s)
  std::string body;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;  // sent when not empty, or for POST and PUT
  std::vector<std::string> headers;
  std::string caFile;
  // A limit on the whole transfer, not on each read.
  long timeoutMs = 10000;
};

// The same callback collects both body and headers. Returning size * count tells libcurl that
// every byte was taken; any other value would make libcurl abort the transfer.
inline size_t ProbeAppend(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

inline Reply Fetch(const Call& call) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  curl_slist* headers = nullptr;
  for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  // HEAD uses CURLOPT_NOBODY. A custom "HEAD" method would leave libcurl waiting for a body that a
  // HEAD answer never carries.
  if (call.method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // A POST or PUT with an empty body still gets POSTFIELDS with size 0, so it goes out with a
  // zero-length body.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    // The size is given explicitly, so a body holding NUL bytes is sent whole instead of being cut
    // at its first NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!call.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ProbeAppend);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // Every header line goes here, status lines included, and also those of interim or earlier
  // responses on the same transfer.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ProbeAppend);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  // Stops libcurl from using signals for its timeouts, which matters when several threads call
  // Fetch at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  reply.code = curl_easy_perform(curl);
  // The status is read even after a failed transfer. A cut download can still report the status of
  // a header that arrived whole.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Value of a response header (first occurrence, name compared ignoring case).
inline std::string HeaderValue(const std::string& block, const std::string& name) {
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    // The colon must follow the name directly, so "ETag" matches "ETag: \"v1\"" (value "\"v1\"")
    // but not "ETagX: 1". A line no longer than the name is skipped. Only leading spaces are
    // stripped, and the CRLF is never part of the value.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t value = line.find_first_not_of(' ', name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    // Skips the CRLF. On the last line end is the block size, so start moves past it and the loop
    // ends.
    start = end + 2;
  }
  // An absent header and an empty value both give "".
  return "";
}

// Sends `bytes` to 127.0.0.1:port (plain TCP), optionally half-closes, and
// returns everything read until the server closes or `waitMs` pass.
inline std::string RawExchange(int port, const std::string& bytes, bool halfClose,
                               int waitMs = 3000) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on bad input
    sent += static_cast<size_t>(n);
  }
  // Half-closing shows the server the end of input, so a body shorter than its Content-Length is
  // seen as cut short instead of still arriving.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // One deadline covers all the reads. Reading also stops when the server closes (recv returns 0),
  // on an error, or when poll times out.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return received;
}

// The status codes of the HTTP/1.1 answers in `text`, in order.
inline std::vector<int> Statuses(const std::string& text) {
  std::vector<int> statuses;
  size_t at = 0;
  // Any "HTTP/1.1 " in the text counts, body bytes included. std::stoi throws if the three
  // characters after it do not start with a number. Moving 9 places on keeps the same match from
  // being found again.
  while ((at = text.find("HTTP/1.1 ", at)) != std::string::npos) {
    statuses.push_back(std::stoi(text.substr(at + 9, 3)));
    at += 9;
  }
  return statuses;
}

}  // namespace qova_test
