#include "qova/QOVANetwork.h"

namespace TavroQOVA {
namespace {

// One word for a POSIX shell: inside single quotes nothing is special, and a
// quote itself is closed, escaped and reopened.
std::string ShellQuote(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  for (char c : text) {
    if (c == '\'')
      quoted.append("'\\''");
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace

QOVANetwork::QOVANetwork() = default;
QOVANetwork::QOVANetwork(const QOVANetwork& other) {}
QOVANetwork& QOVANetwork::operator=(const QOVANetwork& other) { return *this; }
QOVANetwork::~QOVANetwork() = default;

std::string QOVANetwork::EmitCurl(const std::string& first, const std::string& second,
                                  const Properties& ignored, const Properties& headers) {
  // Header values come from servers and applications; quoting every word
  // keeps a pasted line from running anything but curl.
  std::string line = "curl -i " + ShellQuote(first);
  for (const auto& header : headers.get()) {
    line += " -H ";
    line += ShellQuote(header.first + ": " + header.second);
  }
  line += ' ';
  line += ShellQuote(second);
  return line;
}

}  // namespace TavroQOVA
