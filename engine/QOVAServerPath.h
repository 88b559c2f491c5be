#pragma once
// The engine's path and key rules: how application paths become absolute
// server paths, and how per-user property store keys are named. Pure
// functions; callable from any thread.

#include <string>

namespace TavroQOVA {

// `base` and `name` joined by exactly one separator: one leading "/" or "\" of
// `name` is dropped and "/" is added to `base` unless it ends in one. An empty
// `name` gives `base` unchanged.
std::string MakeServerPath(const std::string& base, const std::string& name);

// In place: trailing then leading "/" and "\" removed, every "\" made "/".
void NormalizeServerPath(std::string& path);

// The "%1%" and "%2%" fields of the per-user keys: the sync base with "." made
// "_", one trailing separator and every "https://" removed; the user id with
// "." made "_".
std::string UserKeyBase(const std::string& syncBase);
std::string UserKeyId(const std::string& userId);

// "QOVA.User.<base>.<user>.SS.Journal.<filter>.Next": <filter> is the last
// component of `filterPath` ("user_root" when that is empty or "/"), "." made "_".
std::string JournalPositionKey(const std::string& syncBase, const std::string& userId,
                               const std::string& filterPath);
// "QOVA.User.<base>.<user>.SS.Excludes"
std::string ExclusionKey(const std::string& syncBase, const std::string& userId);
// "QOVA.User.<base>.<user>.SS.Mounts"
std::string MountTableKey(const std::string& syncBase, const std::string& userId);

}  // namespace TavroQOVA
