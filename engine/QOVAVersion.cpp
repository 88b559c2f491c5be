// The run-time version queries: compiled into the library, so they report the
// release of the libqova.so actually loaded, whatever headers the caller used.

#include "qova/QOVAVersion.h"

namespace TavroQOVA {

const char* GetQOVALibraryVersionStr() { return QOVA_VERSION_STRING; }

unsigned GetQOVALibraryVersionNumber() { return QOVA_VERSION_NUMBER; }

}  // namespace TavroQOVA
