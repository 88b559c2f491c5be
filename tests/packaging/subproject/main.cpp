/*
 * Links against the installed library and prints its version string.
 */
#include <qova/QOVAVersion.h>

#include <cstdio>

int main() { std::printf("%s\n", TavroQOVA::GetQOVALibraryVersionStr()); }
