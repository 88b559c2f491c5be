// qova: the command-line client of the QOVA library.

#include <iostream>
#include <string>
#include <vector>

#include <qova/QOVAEng.h>
#include <qova/QOVAVersion.h>

#include "Commands.h"
#include "ErrorReport.h"
#include "LogSink.h"
#include "Options.h"
#include "PartFile.h"
#include "Session.h"
#include "SignalWatcher.h"

int main(int argc, char** argv) {
  using namespace qovacli;
  Options options;
  try {
    options = Options::Parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "qova: " << error.what() << "\n(qova --help lists commands and options)"
              << std::endl;
    return kExitUsage;
  }
  if (options.help) {
    std::cout << (options.helpTopic.empty() ? Options::HelpText()
                                            : Options::CommandHelp(options.helpTopic));
    return kExitOk;
  }
  if (options.version) {
    // The tool's own version is the headers' it was built with; the library's is
    // asked at run time, since a newer libqova.so of the same major may be loaded.
    std::cout << "qova " << QOVA_VERSION_STRING << " (libqova "
              << TavroQOVA::GetQOVALibraryVersionStr() << ", "
              << TavroQOVA::QOVAEng::GetQOVAEngVersionStr() << ")" << std::endl;
    return kExitOk;
  }
  const std::string logProblem = LogSink::Install(options);
  if (!logProblem.empty()) return ReportFailure(logProblem, kExitLocal);
  // Before any thread exists: every later thread inherits the signal mask.
  PartFile::CaptureUmask();
  SignalWatcher::Instance().Start();
  int code = kExitOk;
  try {
    Session session(options);
    code = Commands(options, session).Run();
  } catch (const std::exception& error) {
    code = ReportFailure(std::string("unexpected failure: ") + error.what(), kExitService);
  }
  std::cout << std::flush;
  return code;
}
