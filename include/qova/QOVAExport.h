#pragma once
// One export macro for every class and function the shared library offers.
// The library is built with hidden visibility, so only what carries QOVA_EXPORT
// is reachable from an application.

#if defined(_WIN32)
#if defined(QOVA_BUILDING_LIBRARY)
#define QOVA_EXPORT __declspec(dllexport)
#else
#define QOVA_EXPORT __declspec(dllimport)
#endif
#else
#define QOVA_EXPORT __attribute__((visibility("default")))
#endif
